// messages.search (one dialog) and messages.searchGlobal (every dialog of the account) over the
// fixture, matched as Telegram's search matches: every word of the query must begin a word of
// the message, without regard to case.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api.h"
#include "api_parts.h"
#include "tl/names.h"

namespace qp::sandbox {
namespace {

using tl::Object;
using tl::Value;

// Word characters: ASCII letters and digits, and every byte of a non-ASCII character, so that
// "Gödel" is one word. ASCII letters are folded to lower case.
bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsWordByte(c)) {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Every query word begins some word of `text`. An empty query matches every message.
bool Matches(const std::vector<std::string>& query, std::string_view text) {
  if (query.empty()) return true;
  const std::vector<std::string> words = Words(text);
  return std::all_of(query.begin(), query.end(), [&](const std::string& q) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(q); });
  });
}

// The filters both methods share: ordinary messages only (service and deleted messages are
// never found), the query, and the dates (each bound strict, as Telegram's, when > 0).
struct Filter {
  std::vector<std::string> query;
  int32_t minDate = 0, maxDate = 0;

  explicit Filter(const Object& q) {
    const Bytes& text = q.Str(tl::fields::kQ);
    query = Words(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    minDate = q.Int(tl::fields::kMinDate);
    maxDate = q.Int(tl::fields::kMaxDate);
  }
  bool Takes(const FixtureMessage& m) const {
    if (m.service || m.empty) return false;
    if (minDate > 0 && m.date <= minDate) return false;
    if (maxDate > 0 && m.date >= maxDate) return false;
    return Matches(query, m.text);
  }
};

bool EmptyFilter(const Object& q) {
  tl::ObjectPtr filter = q.Obj(tl::fields::kFilter);
  return filter && filter->Is(tl::names::kInputMessagesFilterEmpty);
}

}  // namespace

Reply Api::Search(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const Account* a = f.AccountByUser(ctx.key.user);
  tl::ObjectPtr in = q.Obj(tl::fields::kPeer);
  const PeerRef peer = in ? InputPeerOf(f, *in, ctx.key.user) : PeerRef{};
  if (!a || peer.kind == PeerRef::kNone) return Reply::Err(400, "PEER_ID_INVALID");
  if (!EmptyFilter(q)) return Reply::Err(501, "SANDBOX_FILTER_NOT_IMPLEMENTED");
  const Filter filter(q);
  PeerRef from;
  if (tl::ObjectPtr sender = q.Obj(tl::fields::kFromId)) {
    from = InputPeerOf(f, *sender, ctx.key.user);
    if (from.kind == PeerRef::kNone) return Reply::Err(400, "PEER_ID_INVALID");
  }
  const int32_t top = q.Int(tl::fields::kTopMsgId);
  if (filter.query.empty() && from.kind == PeerRef::kNone && top == 0) {
    return Reply::Err(400, "SEARCH_QUERY_EMPTY");
  }
  const int32_t maxId = q.Int(tl::fields::kMaxId), minId = q.Int(tl::fields::kMinId);
  std::vector<const FixtureMessage*> found;
  if (top != 0) {
    auto thread = ThreadMessagesIn(f, *a, peer, top);
    if (!thread) return Reply::Err(400, "MSG_ID_INVALID");
    found = std::move(*thread);
  } else {
    found = MessagesOfDialog(*a, peer);
  }
  std::erase_if(found, [&](const FixtureMessage* m) {
    return !filter.Takes(*m) || (from.kind != PeerRef::kNone && !(m->from == from)) ||
           (maxId > 0 && m->id >= maxId) ||
           (minId > 0 && m->id <= minId);
  });
  // Newest first; the page starts below offset_id, shifted by add_offset.
  const int32_t offsetId = q.Int(tl::fields::kOffsetId);
  size_t start = 0;
  while (start < found.size() && offsetId > 0 && found[start]->id >= offsetId) ++start;
  start = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(start) + q.Int(tl::fields::kAddOffset), 0,
                                                  static_cast<int64_t>(found.size())));
  const size_t end = std::min(found.size(), start + PageSizeOf(f, q.Int(tl::fields::kLimit)));

  std::vector<PeerRef> mentioned = {peer};
  tl::Vector page;
  for (size_t i = start; i < end; ++i) {
    page.push_back(Value(FixtureMessageObject(f, *found[i])));
    mentioned.push_back(found[i]->from);
  }
  const bool whole = start == 0 && end == found.size();
  const bool channel = peer.kind == PeerRef::kChannel;
  Object res(channel ? tl::names::kMessagesChannelMessages
             : whole ? tl::names::kMessagesMessages
                     : tl::names::kMessagesMessagesSlice);
  if (channel) {
    res.Set(tl::fields::kPts, Value(int32_t{1})).Set(tl::fields::kTopics, Value(tl::Vector{}));
  }
  if (channel || !whole) res.Set(tl::fields::kCount, Value(static_cast<int32_t>(found.size())));
  res.Set(tl::fields::kMessages, Value(std::move(page)));
  SetEntityLists(res, f, ctx.key.user, a, mentioned);
  return EncodedReply(res);
}

Reply Api::SearchGlobal(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const Account* a = f.AccountByUser(ctx.key.user);
  if (!a) return Reply::Err(400, "SANDBOX_NO_ACCOUNT");
  if (!EmptyFilter(q)) return Reply::Err(501, "SANDBOX_FILTER_NOT_IMPLEMENTED");
  const Filter filter(q);
  if (filter.query.empty()) return Reply::Err(400, "SEARCH_QUERY_EMPTY");

  // Every dialog's messages, newest first: by date, then by dialog and id so that messages of
  // one second still have one order. (offset_rate, offset_peer, offset_id) is the last message
  // of the previous page; the next page starts after it.
  using Key = std::tuple<int32_t, PeerRef, int32_t>;
  auto key = [](const FixtureMessage& m) { return Key{m.date, m.peer, m.id}; };
  std::vector<const FixtureMessage*> found;
  for (const FixtureMessage& m : a->messages) {
    if (filter.Takes(m)) found.push_back(&m);
  }
  std::sort(found.begin(), found.end(), [&](auto* x, auto* y) { return key(*y) < key(*x); });

  size_t start = 0;
  const int32_t rate = q.Int(tl::fields::kOffsetRate), offsetId = q.Int(tl::fields::kOffsetId);
  tl::ObjectPtr offsetPeer = q.Obj(tl::fields::kOffsetPeer);
  if (offsetPeer && !offsetPeer->Is(tl::names::kInputPeerEmpty)) {
    const PeerRef peer = InputPeerOf(f, *offsetPeer, ctx.key.user);
    if (peer.kind == PeerRef::kNone) return Reply::Err(400, "PEER_ID_INVALID");
    const Key after{rate, peer, offsetId};
    while (start < found.size() && !(key(*found[start]) < after)) ++start;
  } else if (rate > 0) {
    while (start < found.size() && found[start]->date >= rate) ++start;
  }
  const size_t end = std::min(found.size(), start + PageSizeOf(f, q.Int(tl::fields::kLimit)));

  std::vector<PeerRef> mentioned;
  tl::Vector page;
  for (size_t i = start; i < end; ++i) {
    page.push_back(Value(FixtureMessageObject(f, *found[i])));
    mentioned.push_back(found[i]->peer);
    mentioned.push_back(found[i]->from);
  }
  const bool whole = start == 0 && end == found.size();
  Object res(whole ? tl::names::kMessagesMessages : tl::names::kMessagesMessagesSlice);
  if (!whole) {
    res.Set(tl::fields::kCount, Value(static_cast<int32_t>(found.size())));
    // Telegram names the next page's rate only while there is one.
    if (end < found.size()) res.Set(tl::fields::kNextRate, Value(found[end - 1]->date));
  }
  res.Set(tl::fields::kMessages, Value(std::move(page)));
  SetEntityLists(res, f, ctx.key.user, a, mentioned);
  return EncodedReply(res);
}

}  // namespace qp::sandbox
