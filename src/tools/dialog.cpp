/*
 * Fetches one page of a dialog's or a thread's messages and turns it into the tool's JSON answer.
 * GetHistory resolves the name and sends the request within one Call, then builds a HistoryPage
 * from the answer; the page's summaries and its continuation ID go to EncodeHistoryResponse. The
 * peer cache outlives the call: it takes part in resolving the name, is handed the answer, and
 * supplies the account's own record, which must be set before the summaries are made.
 */
#include "tools/dialog.h"

#include <optional>

#include "telegram/names/peer.h"
#include "telegram/names/resolve.h"
#include "tools/client.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

// Gives null for a non-object, a null object and any other constructor, such as a service message,
// so callers need one check. The pointer is borrowed from `v`.
const tl::Object* AsMessage(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o && *o && (*o)->Is(tl::names::kMessage) ? o->get() : nullptr;
}

}  // namespace

Result<HistoryPage> HistoryPage::FromAnswer(const tl::ObjectPtr& answer) {
  // A null answer is turned down here too, before any field is read, as "unexpected type: nil".
  if (!answer || !(answer->Is(tl::names::kMessagesMessages) || answer->Is(tl::names::kMessagesMessagesSlice) ||
                   answer->Is(tl::names::kMessagesChannelMessages))) {
    return Error("unexpected type: " + std::string(answer ? answer->TypeName() : "nil"));
  }
  HistoryPage h;
  h.messages_ = answer->Vec(tl::fields::kMessages);
  h.entities_ = Entities(*answer);
  return h;
}

std::vector<MessageInfo> HistoryPage::Info(MessageView view) const {
  std::vector<MessageInfo> out;
  out.reserve(messages_.size());
  for (const tl::Value& v : messages_) {
    const tl::Object* m = AsMessage(v);
    if (!m) continue;
    // DescribeMessage may give nothing, so the result can be shorter than the number of messages
    // on the page.
    if (std::optional<MessageInfo> info = DescribeMessage(*m, entities_, view)) out.push_back(std::move(*info));
  }
  return out;
}

// Searches from the back, so trailing service messages are passed over: a page of message 105,
// message 104 and service message 103 gives 104. A message that Info leaves out still counts.
int64_t HistoryPage::Offset() const {
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (const tl::Object* m = AsMessage(*it)) return m->Int(tl::fields::kId);
  }
  return 0;
}

std::string EncodeHistoryResponse(const std::vector<MessageInfo>& messages, int64_t offset) {
  json::Writer w;
  w.BeginObject().Key("messages").BeginArray();
  for (const MessageInfo& m : messages) WriteMessageInfo(w, m);
  w.EndArray();
  // An empty page encodes as {"messages":[]}: the array stays, and the missing "offset" says there
  // is nothing to continue from.
  if (offset != 0) w.Key("offset").Int(offset);
  return w.EndObject().Take();
}

Result<mcp::ToolResult> Client::GetHistory(HistoryArguments args, std::stop_token stop) const {
  auto answer = Call<tl::ObjectPtr>(
      "failed to get history", stop,
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<tl::ObjectPtr> {
        // Resolving uses the same client and context as the history request. If it fails, the step
        // returns before that request is built.
        auto peer = ResolveInScope(scope, telegram::BindInvoker(client, ctx), args.name, peers.get());
        QP_TRY(peer);
        // A thread's messages come from messages.getReplies, which also takes a channel post
        // and answers with its comments from the discussion group.
        tl::Object request(args.thread != 0 ? tl::names::kMessagesGetReplies : tl::names::kMessagesGetHistory);
        request.Set(tl::fields::kPeer, *peer);
        if (args.thread != 0) request.Set(tl::fields::kMsgId, args.thread);
        request.Set(tl::fields::kOffsetId, args.offset)
            .Set(tl::fields::kOffsetDate, int32_t{0})
            .Set(tl::fields::kAddOffset, int32_t{0})
            .Set(tl::fields::kLimit, int32_t{0})
            .Set(tl::fields::kMaxId, int32_t{0})
            .Set(tl::fields::kMinId, int32_t{0})
            .Set(tl::fields::kHash, int64_t{0});
        auto got = client.Invoke(ctx, request);
        QP_TRY(got, "failed to get history");
        const tl::ObjectPtr* o = got->AsObject();
        // An answer that is not an object becomes null without an error here; FromAnswer rejects
        // it after the call.
        return o ? *o : nullptr;
      });
  QP_TRY(answer);
  if (*answer) peers->RememberAnswer(**answer);

  auto index = HistoryPage::FromAnswer(*answer);
  QP_TRY(index, "failed to process history");
  // Info hands the page's entities to DescribeMessage, so the own record has to be in place before
  // it runs.
  index->SetSelf(peers->Self());
  return Answer(EncodeHistoryResponse(index->Info(MessageView{.inThread = args.thread != 0}), index->Offset()));
}

}  // namespace qp::tools
