#include "json/writer.h"
#include "telegram/names/resolve.h"
#include "tools/answer.h"
#include "tools/client.h"
#include "tools/thread.h"
#include "tl/names.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::SendDraft(DraftArguments args, std::stop_token stop) const {
  auto success = Call<bool>(
      "failed to send draft", stop,
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<bool> {
        auto dialog = ResolveDialogInScope(
            scope, telegram::BindInvoker(client, ctx), args.name, peers.get());
        QP_TRY(dialog);
        // A channel post's comments are drafted in the discussion group, under the post's copy.
        auto place = ThreadTarget(client, ctx, *dialog, args.thread, *peers);
        QP_TRY(place);
        const tl::ObjectPtr& peer = place->peer;
        const int64_t top = place->top;
        // Plain text only: no entities, media or effect, so nothing is derived from it. Without
        // thread and reply_to it is no reply either.
        tl::Object request(tl::names::kMessagesSaveDraft);
        if (top != 0 || args.replyTo != 0) {
          tl::Object reply(tl::names::kInputReplyToMessage);
          reply.Set(tl::fields::kReplyToMsgId, args.replyTo != 0 ? args.replyTo : top);
          if (top != 0) reply.Set(tl::fields::kTopMsgId, top);
          request.Set(tl::fields::kReplyTo, std::move(reply));
        }
        request.Set(tl::fields::kPeer, peer).Set(tl::fields::kMessage, args.text);
        auto got = client.Invoke(ctx, request);
        QP_TRY(got, "failed to save draft");
        const bool* answer = std::get_if<bool>(&got->v);
        return answer && *answer;
      });
  QP_TRY(success);

  json::Writer w;
  w.BeginObject().Key("success").Bool(*success).EndObject();
  return Answer(w.Take());
}

}  // namespace qp::tools
