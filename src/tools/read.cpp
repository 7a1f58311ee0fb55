#include "json/writer.h"
#include "telegram/peer.h"
#include "telegram/resolve.h"
#include "tools/answer.h"
#include "tools/client.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::ReadHistory(ReadArguments args) const {
  using telegram::PeerRef;
  // pts_count of the outcome; a channel's true counts as 1.
  auto ptsCount = Call<int32_t>(
      telegram::ResolveRequest(args.name), "run client",
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<int32_t> {
        auto peer = ResolveInScope(scope, client, ctx, args.name);
        QP_TRY(peer);
        const tl::Object& in = **peer;
        const PeerRef ref = PeerRef::FromInputPeer(*peer);
        if (ref.kind == PeerRef::Kind::kChannel) {
          tl::Object channel("inputChannel");
          channel.Set("channel_id", ref.id).Set("access_hash", in.Long("access_hash"));
          tl::Object request("channels.readHistory");
          request.Set("channel", std::move(channel)).Set("max_id", int32_t{0});
          auto got = client.Invoke(ctx, request);
          QP_TRY(got, "failed to read channels");
          const bool* read = std::get_if<bool>(&got->v);
          return read && *read ? 1 : 0;
        }
        if (ref.kind == PeerRef::Kind::kUser) {
          tl::Object request("messages.readHistory");
          request.Set("peer", *peer).Set("max_id", int32_t{0});
          auto got = client.Invoke(ctx, request);
          QP_TRY(got, "read history");
          const tl::ObjectPtr* affected = got->AsObject();
          return affected && *affected ? (*affected)->Int("pts_count") : 0;
        }
        return Error("unexpected input peer type: " + in.TypeName());
      });
  QP_TRY(ptsCount);

  json::Writer w;
  w.BeginObject()
      .Key("result")
      .String(*ptsCount != 0 ? "done" : "unread messages not found")
      .EndObject();
  return Answer(w.Take());
}

}  // namespace qp::tools
