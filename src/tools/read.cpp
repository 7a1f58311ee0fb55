#include "json/writer.h"
#include "telegram/resolve.h"
#include "tools/answer.h"
#include "tools/client.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::ReadHistory(ReadArguments args) const {
  auto client = T();
  if (auto first = telegram::ResolveRequest(args.name)) client->SendFirstBeside(*first);
  int32_t ptsCount = 0;  // pts_count of the outcome; a channel's true counts as 1
  Status run = client->RunWith([&](const telegram::Context& ctx) -> Status {
    auto peer = ResolveInScope(scope, *client, ctx, args.name);
    QP_TRY(peer);
    const tl::Object& in = **peer;
    if (in.Is("inputPeerChannel")) {
      tl::Object channel("inputChannel");
      channel.Set("channel_id", in.Long("channel_id")).Set("access_hash", in.Long("access_hash"));
      tl::Object request("channels.readHistory");
      request.Set("channel", std::move(channel)).Set("max_id", int32_t{0});
      auto got = client->Invoke(ctx, request);
      QP_TRY(got, "failed to read channels");
      const bool* read = std::get_if<bool>(&got->v);
      ptsCount = read && *read ? 1 : 0;
      return Status::Ok();
    }
    if (in.Is("inputPeerUser")) {
      tl::Object request("messages.readHistory");
      request.Set("peer", *peer).Set("max_id", int32_t{0});
      auto got = client->Invoke(ctx, request);
      QP_TRY(got, "read history");
      const tl::ObjectPtr* affected = got->AsObject();
      ptsCount = affected && *affected ? (*affected)->Int("pts_count") : 0;
      return Status::Ok();
    }
    return Error("unexpected input peer type: " + in.TypeName());
  });
  QP_TRY(run, "run client");

  json::Writer w;
  w.BeginObject().Key("result").String(ptsCount != 0 ? "done" : "unread messages not found").EndObject();
  return Answer(w.Take());
}

}  // namespace qp::tools
