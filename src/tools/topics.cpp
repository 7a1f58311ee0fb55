/*
 * Lists the topics of a forum as JSON, one page per call. GetTopics parses the client's offset,
 * resolves the dialog within the scope, requests the topics and joins each one to its newest
 * message from the same answer. While writing them it moves a TopicsOffset along, which after the
 * loop marks the last topic and the number seen so far. Its text form goes out as the offset and
 * returns through Parse in the next call.
 */
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "common/space.h"
#include "json/writer.h"
#include "telegram/names/peer.h"
#include "tl/names.h"
#include "tools/answer.h"
#include "tools/client.h"
#include "tools/peer_names.h"
#include "tools/message.h"

namespace qp::tools {
namespace {

using telegram::PeerRef;

// Topics asked for at once.
constexpr int32_t kTopicsPage = 20;

// Where the next page of topics starts: the last topic of the page before, its newest message
// and its date, and how many topics the pages so far held. Its text form, the offset the
// client passes back, is "<date>-<message id>-<topic id>-<seen>".
struct TopicsOffset {
  // All zeros is the start of the list, which GetTopics uses when the client gives no offset.
  int64_t date = 0, messageId = 0, topicId = 0, seen = 0;

  std::string Format() const {
    return std::to_string(date) + "-" + std::to_string(messageId) + "-" + std::to_string(topicId) + "-" +
           std::to_string(seen);
  }
  // Takes exactly four numbers: "1700000000-57-3-20" gives date 1700000000, message 57, topic 3
  // and 20 seen. The dash only separates, so a negative number is refused, as its sign leaves an
  // empty piece.
  static Result<TopicsOffset> Parse(std::string_view text) {
    int64_t parts[4];
    size_t n = 0;
    // The "<=" gives a trailing dash a turn of its own: in "1-2-3-4-" start reaches 8, the text's
    // size, and the fifth piece is refused instead of overlooked.
    for (size_t start = 0; start <= text.size(); ++n) {
      size_t dash = text.find('-', start);
      if (dash == std::string_view::npos) dash = text.size();
      const std::string_view piece = text.substr(start, dash - start);
      // Testing n before the number is read keeps a fifth piece from being written past the end of
      // parts.
      if (n == 4 || piece.empty()) return Error("invalid format");
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[n]);
      // from_chars stops at the first character that does not fit, so "12x" is caught by the end
      // check, and a number too large for 64 bits by ec.
      if (ec != std::errc() || end != piece.data() + piece.size()) return Error("invalid format");
      start = dash + 1;
    }
    if (n != 4) return Error("invalid format");
    return TopicsOffset{parts[0], parts[1], parts[2], parts[3]};
  }
};

// A topic's newest message, summarised as a dialog's last message is.
MessageInfo LastMessage(const tl::Object& message, const Entities& entities, bool unread) {
  // The sender is looked up among the entities of the same answer; when it is not found, who is
  // left unset.
  MessageInfo info;
  if (const tl::Object* sender = entities.Find(PeerRef::FromPeer(message.Obj(tl::fields::kFromId)))) {
    info.who = TitleOf(*sender);
  }
  info.when = LocalTime(message.Int(tl::fields::kDate));
  info.text = ShortenText(message.Str(tl::fields::kMessage));
  info.media = DescribeMedia(message.Obj(tl::fields::kMedia));
  // The flag describes the topic, not this message: it is set when the topic has any unread
  // messages.
  info.isUnread = unread;
  return info;
}

}  // namespace

Result<mcp::ToolResult> Client::GetTopics(TopicsArguments args, std::stop_token stop) const {
  TopicsOffset offset;
  if (!args.offset.empty()) {
    auto parsed = TopicsOffset::Parse(args.offset);
    QP_TRY(parsed, "failed to unmarshal offset");
    offset = *parsed;
  }
  auto answer = Call<tl::ObjectPtr>(
      "failed to get topics", stop,
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<tl::ObjectPtr> {
        auto dialog = ResolveDialogInScope(
            scope, telegram::BindInvoker(client, ctx), args.name, peers.get());
        QP_TRY(dialog);
        const PeerRef ref = PeerRef::FromInputPeer(dialog->peer);
        // Only a supergroup with topics has any; nothing is asked of Telegram for another dialog.
        if (ref.kind != PeerRef::Kind::kChannel || !dialog->entity || !dialog->entity->Bool(tl::fields::kForum)) {
          return Error("dialog is not a forum: " + std::string(TrimSpace(args.name)));
        }
        tl::Object channel(tl::names::kInputChannel);
        // The request takes an inputChannel and not an input peer, so the id and access hash are
        // carried over from the resolved peer.
        channel.Set(tl::fields::kChannelId, ref.id).Set(tl::fields::kAccessHash, dialog->peer->Long(tl::fields::kAccessHash));
        tl::Object request(tl::names::kChannelsGetForumTopics);
        request.Set(tl::fields::kChannel, std::move(channel))
            .Set(tl::fields::kOffsetDate, offset.date)
            .Set(tl::fields::kOffsetId, offset.messageId)
            .Set(tl::fields::kOffsetTopic, offset.topicId)
            .Set(tl::fields::kLimit, kTopicsPage);
        auto got = client.Invoke(ctx, request);
        QP_TRY(got, "failed to get topics");
        const tl::ObjectPtr* o = got->AsObject();
        if (!o || !*o || !(*o)->Is(tl::names::kMessagesForumTopics)) {
          return Error("unexpected type " + telegram::AnswerTypeName(*got));
        }
        return *o;
      });
  QP_TRY(answer);
  const tl::Object& page = **answer;
  peers->RememberAnswer(page);
  const Entities entities(page);

  json::Writer w;
  w.BeginObject().Key("topics").BeginArray();
  const tl::Vector& topics = page.Vec(tl::fields::kTopics);
  TopicsOffset next;
  // The count runs on across pages, since one page alone cannot tell whether the list is finished.
  // With 45 topics in pages of 20 it reads 20, 40 and 45, and only the first two pages carry an
  // offset.
  next.seen = offset.seen;
  for (const tl::Value& v : topics) {
    const tl::ObjectPtr* o = v.AsObject();
    if (!o || !*o || !(*o)->Is(tl::names::kForumTopic)) continue;
    const tl::Object& topic = **o;
    ++next.seen;
    const int32_t unread = topic.Int(tl::fields::kUnreadCount);
    const int32_t top = topic.Int(tl::fields::kTopMessage);
    // Stays null when the newest entry is not an ordinary message, for instance a service message;
    // the topic is then written without last_message. Comparing ids is enough, as the messages
    // here belong to one channel.
    const tl::Object* last = nullptr;
    for (const tl::Value& m : page.Vec(tl::fields::kMessages)) {
      const tl::ObjectPtr* message = m.AsObject();
      if (message && *message && (*message)->Is(tl::names::kMessage) && (*message)->Int(tl::fields::kId) == top) {
        last = message->get();
      }
    }
    // Overwritten for each topic, so the last one on the page decides where the next page starts.
    next.topicId = topic.Int(tl::fields::kId);
    next.messageId = top;
    next.date = last ? last->Int(tl::fields::kDate) : 0;
    w.BeginObject();
    w.Key("id").Int(topic.Int(tl::fields::kId));
    w.Key("title").String(topic.Str(tl::fields::kTitle));
    w.Key("unread").Int(unread);
    if (last) {
      w.Key("last_message");
      WriteMessageInfo(w, LastMessage(*last, entities, unread > 0));
    }
    // closed and pinned are written only when true, so a missing member means false.
    if (topic.Bool(tl::fields::kClosed)) w.Key("closed").Bool(true);
    if (topic.Bool(tl::fields::kPinned)) w.Key("pinned").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  // The last page is the one that reaches the count Telegram gives (or brings nothing).
  if (next.seen > offset.seen && next.seen < page.Int(tl::fields::kCount)) w.Key("offset").String(next.Format());
  return Answer(w.EndObject().Take());
}

}  // namespace qp::tools
