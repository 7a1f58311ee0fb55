/*
 * Runs one page of a message search, inside one dialog when a name is given and across the whole
 * account otherwise, and answers with JSON. Client::Search settles the arguments, date bounds and
 * offset token first, then resolves names and sends the request inside Call, and last filters and
 * describes the messages that came back. The peer cache is shared with that request and takes in
 * the peers of its answer. Between calls the paging position lives only in the sealed SearchOffset
 * that the client hands back, while the query, dialog and dates are taken anew from each call's
 * arguments.
 */
#include "tools/search.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/space.h"
#include "log/log.h"
#include "telegram/names/resolve.h"
#include "tl/names.h"
#include "tools/client.h"
#include "tools/message.h"
#include "tools/thread.h"
#include "tools/local_day.h"

namespace qp::tools {
namespace {

using telegram::PeerRef;

// Telegram's page of search results; a shorter page of one dialog is its last.
constexpr int32_t kSearchPage = 20;

// Folds two cases into null, a value that holds no object and an object pointer that is empty, so
// callers need a single test. The pointer is borrowed from the value and must not outlive it.
const tl::Object* AsObject(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o && *o ? o->get() : nullptr;
}

Error Usage(std::string text) { return Error(ErrorKind::kUsage, std::move(text)); }

// Telegram's date bounds are strict: min_date < date < max_date, each only when positive.
Result<std::pair<int32_t, int32_t>> DateBounds(std::string_view since, std::string_view until) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int32_t minDate = 0, maxDate = 0;
  std::optional<int64_t> first, afterLast;
  if (!since.empty()) {
    auto day = ParseCivilDay(since);
    QP_TRY(day, "invalid since");
    first = LocalDayStart(*day);
    // The bound is strict, so one second before the day's start keeps a message sent exactly at
    // midnight: a start of 86400 gives 86399. A start of 1 or less clamps to 0, which means no
    // lower bound.
    minDate = static_cast<int32_t>(std::clamp<int64_t>(*first - 1, 0, kMax));
  }
  if (!until.empty()) {
    auto day = ParseCivilDay(until);
    QP_TRY(day, "invalid until");
    // The until day counts in full, so the bound is the first second of the following day.
    // Stepping by calendar day rather than by 86400 seconds stays right where a clock change makes
    // a day 23 or 25 hours long.
    afterLast = LocalDayStart(NextDay(*day));
    // A bound past what Telegram's dates can hold bounds nothing; one before 1970 excludes all.
    maxDate = *afterLast > kMax ? 0 : static_cast<int32_t>(std::max<int64_t>(*afterLast, 1));
  }
  // Compares the unclamped values, since clamping could make different days look equal. The same
  // day for both passes; until one day before since makes the two values equal and is refused.
  if (first && afterLast && *first >= *afterLast) return Usage("since is after until");
  return std::make_pair(minDate, maxDate);
}

// The last `message` of a page, where the next page continues; null when it has none.
const tl::Object* LastMessage(const tl::Vector& messages) {
  // Walks backwards past entries of other types, such as service messages, so they do not hide an
  // earlier message to continue from.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const tl::Object* m = AsObject(*it);
    if (m && m->Is(tl::names::kMessage)) return m;
  }
  return nullptr;
}

}  // namespace

std::string EncodeSearchResponse(const std::vector<FoundMessage>& messages, const std::string& offset) {
  json::Writer w;
  w.BeginObject().Key("messages").BeginArray();
  for (const FoundMessage& m : messages) {
    w.BeginObject();
    if (!m.dialog.empty()) w.Key("dialog").String(m.dialog);
    WriteMessageMembers(w, m.info);
    w.EndObject();
  }
  w.EndArray();
  // A missing offset is how the client learns that there is no further page.
  if (!offset.empty()) w.Key("offset").String(offset);
  return w.EndObject().Take();
}

Result<mcp::ToolResult> Client::Search(SearchArguments args, std::stop_token stop) const {
  constexpr std::string_view kPrefix = "failed to search messages";
  // Everything about the arguments is checked before any connection is made.
  const std::string_view name = TrimSpace(args.name);
  // These views point into args, which this call owns, so they stay valid while the lambda below
  // uses them.
  const std::string_view query = TrimSpace(args.query);
  const std::string_view from = TrimSpace(args.from);
  const bool global = name.empty();
  if (global && !from.empty()) return Wrap(kPrefix, Usage("from is only taken with name"));
  if (global && args.thread != 0) return Wrap(kPrefix, Usage("thread is only taken with name"));
  // The thread becomes a 32-bit message id in the request, and the cast of top below relies on
  // this range check.
  if (args.thread < 0 || args.thread > std::numeric_limits<int32_t>::max()) {
    return Wrap(kPrefix, Usage("invalid thread: " + std::to_string(args.thread)));
  }
  // An empty query passes in one case only, a named dialog with a sender, where the search lists
  // what that sender wrote.
  if (query.empty() && (global || from.empty())) return Wrap(kPrefix, Usage("query is empty"));
  auto dates = DateBounds(TrimSpace(args.since), TrimSpace(args.until));
  QP_TRY(dates, kPrefix);
  const auto kind = global ? SearchOffset::Kind::kGlobal : SearchOffset::Kind::kDialog;
  // Left at its defaults, the position asks for the first page.
  SearchOffset offset;
  offset.kind = kind;
  if (!TrimSpace(args.offset).empty()) {
    // Open refuses a token of the other kind, so a position within one dialog cannot continue a
    // global search.
    auto opened = SearchOffset::Open(TrimSpace(args.offset), kind);
    QP_TRY(opened, kPrefix);
    offset = *opened;
  }

  tl::Object filter(tl::names::kInputMessagesFilterEmpty);
  auto answer = Call<tl::ObjectPtr>(
      kPrefix, stop, [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<tl::ObjectPtr> {
        tl::Object request(global ? tl::names::kMessagesSearchGlobal : tl::names::kMessagesSearch);
        if (global) {
          // The first page has no earlier message to start from, hence the empty peer. Later pages
          // rebuild the input peer from the token alone, which is why the token carries the access
          // hash.
          const tl::ObjectPtr offsetPeer = offset.peer.IsNone()
                                               ? std::make_shared<tl::Object>(tl::names::kInputPeerEmpty)
                                               : offset.peer.ToInputPeer(offset.accessHash);
          request.Set(tl::fields::kQ, std::string(query))
              .Set(tl::fields::kFilter, filter)
              .Set(tl::fields::kMinDate, dates->first)
              .Set(tl::fields::kMaxDate, dates->second)
              .Set(tl::fields::kOffsetRate, offset.rate)
              .Set(tl::fields::kOffsetPeer, offsetPeer)
              .Set(tl::fields::kOffsetId, offset.id)
              .Set(tl::fields::kLimit, kSearchPage);
        } else {
          // The scope is applied here, before anything is searched, so the results of this branch
          // are not filtered by it again below.
          auto dialog = ResolveDialogInScope(
              scope, telegram::BindInvoker(client, ctx), name, peers.get());
          QP_TRY(dialog);
          // A channel post's comments are searched in the discussion group, under the post's copy.
          auto place = ThreadTarget(client, ctx, *dialog, args.thread, *peers);
          QP_TRY(place);
          const tl::ObjectPtr& peer = place->peer;
          const int64_t top = place->top;
          request.Set(tl::fields::kPeer, peer).Set(tl::fields::kQ, std::string(query));
          if (!from.empty()) {
            // The sender is no dialog being read: any sender the account can name may be asked for.
            auto sender = telegram::ResolveDialog(
                telegram::BindInvoker(client, ctx), from, peers.get());
            QP_TRY(sender, "failed to resolve from");
            request.Set(tl::fields::kFromId, sender->peer);
          }
          // Without this field the whole dialog is searched. The cast loses nothing: top is either
          // args.thread, checked above, or a message id read as a 32-bit number.
          if (top != 0) request.Set(tl::fields::kTopMsgId, static_cast<int32_t>(top));
          // With add_offset 0 the page starts right after offset_id, going towards older messages.
          // Zero max_id and min_id set no limits, and a zero hash asks for the full list.
          request.Set(tl::fields::kFilter, filter)
              .Set(tl::fields::kMinDate, dates->first)
              .Set(tl::fields::kMaxDate, dates->second)
              .Set(tl::fields::kOffsetId, offset.id)
              .Set(tl::fields::kAddOffset, int32_t{0})
              .Set(tl::fields::kLimit, kSearchPage)
              .Set(tl::fields::kMaxId, int32_t{0})
              .Set(tl::fields::kMinId, int32_t{0})
              .Set(tl::fields::kHash, int64_t{0});
        }
        auto got = client.Invoke(ctx, request);
        QP_TRY(got, kPrefix);
        // An answer that is no object turns into null here and is reported as "nil" after the
        // call.
        const tl::ObjectPtr* o = got->AsObject();
        return o ? *o : nullptr;
      });
  QP_TRY(answer);

  const tl::ObjectPtr& a = *answer;
  const bool slice = a && a->Is(tl::names::kMessagesMessagesSlice);
  if (!a || !(slice || a->Is(tl::names::kMessagesMessages) || a->Is(tl::names::kMessagesChannelMessages))) {
    return Error("failed to process search: unexpected type: " + std::string(a ? a->TypeName() : "nil"));
  }
  peers->RememberAnswer(*a);
  Entities entities(*a);
  entities.SetSelf(peers->Self());
  const tl::Vector& messages = a->Vec(tl::fields::kMessages);

  std::vector<FoundMessage> found;
  found.reserve(messages.size());
  for (const tl::Value& v : messages) {
    const tl::Object* m = AsObject(v);
    if (!m || !m->Is(tl::names::kMessage)) continue;
    const tl::Object* entity = entities.Find(PeerRef::FromPeer(m->Obj(tl::fields::kPeerId)));
    // Without its entity a message can be neither checked against the scope nor given a dialog
    // name, so it is left out instead of shown unchecked.
    if (!entity) {
      log::Debug().Str("message", m->Dump()).Msg("search: the message's dialog is not in the answer");
      continue;
    }
    // Across the account Telegram searches every dialog; only those within the scope are shown.
    if (global && !scope.AllowsEntity(*entity)) continue;
    std::optional<MessageInfo> info = DescribeMessage(*m, entities, MessageView{.inThread = args.thread != 0});
    if (!info) continue;
    found.push_back(FoundMessage{.dialog = MessageDialogName(*m, entities), .info = std::move(*info)});
  }

  // The next position comes from Telegram's whole page, left-out messages included, so the walk
  // over the pages is the same with a scope; it is sealed, so it does not name their dialog.
  std::string next;
  if (const tl::Object* last = LastMessage(messages)) {
    SearchOffset after;
    after.kind = kind;
    after.id = last->Int(tl::fields::kId);
    bool more;
    if (global) {
      // A global search goes by next_rate and not by the page's length, so a short page can still
      // have a successor.
      more = slice && a->Has(tl::fields::kNextRate);
      after.rate = a->Int(tl::fields::kNextRate);
      after.peer = PeerRef::FromPeer(last->Obj(tl::fields::kPeerId));
      // A basic group has no access hash and keeps 0, as does a dialog that the answer does not
      // describe.
      if (const tl::Object* entity = entities.Find(after.peer); entity && !entity->Is(tl::names::kChat)) {
        after.accessHash = entity->Long(tl::fields::kAccessHash);
      }
    } else {
      // messages.messages is a complete list, so nothing follows it. Otherwise 20 entries promise
      // another page and 19 do not; they are counted before any is left out, so skipped entries do
      // not end the search early.
      more = !a->Is(tl::names::kMessagesMessages) && messages.size() >= static_cast<size_t>(kSearchPage);
    }
    // A position that does not move on would page forever.
    const bool moved = after.id != offset.id || after.rate != offset.rate || !(after.peer == offset.peer);
    // In a dialog search rate and peer keep their defaults on both sides, so the id alone decides
    // whether the position moved.
    if (more && moved) next = after.Seal();
  }
  return Answer(EncodeSearchResponse(found, next));
}

}  // namespace qp::tools
