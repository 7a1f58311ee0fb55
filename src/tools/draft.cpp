/*
 * Saves the given text as the draft of a dialog and answers with a success flag; the dialog's name
 * is resolved within the client's scope first, and a failed step returns its error before any JSON
 * is built.
 */
#include "json/writer.h"
#include "telegram/resolve.h"
#include "tools/answer.h"
#include "tools/client.h"
#include "tl/names.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::SendDraft(DraftArguments args, std::stop_token stop) const {
  auto success = Call<bool>(
      "failed to send draft", stop,
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<bool> {
        auto peer = ResolveInScope(scope, client, ctx, args.name, peers.get());
        QP_TRY(peer);
        // Plain text only: no reply, entities, media or effect, so nothing is derived from it.
        tl::Object request(tl::names::kMessagesSaveDraft);
        request.Set(tl::fields::kPeer, *peer).Set(tl::fields::kMessage, args.text);
        auto got = client.Invoke(ctx, request);
        QP_TRY(got, "failed to save draft");
        // An answer that is not a bool gives a null pointer here and counts as false, not as an
        // error.
        const bool* answer = std::get_if<bool>(&got->v);
        return answer && *answer;
      });
  QP_TRY(success);

  json::Writer w;
  w.BeginObject().Key("success").Bool(*success).EndObject();
  return Answer(w.Take());
}

}  // namespace qp::tools
