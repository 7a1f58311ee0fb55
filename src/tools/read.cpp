/*
 * Marks a dialog, or one thread of it, as read and answers with a small JSON result. The name is
 * resolved within the scope first, so a refused dialog gets no read request. A thread takes
 * precedence; otherwise the kind of the resolved peer picks the request. The branches reduce their
 * replies to one number, and the code after the call asks just whether it is zero.
 */
#include <algorithm>

#include "json/writer.h"
#include "telegram/names/peer.h"
#include "telegram/names/resolve.h"
#include "tools/answer.h"
#include "tools/client.h"
#include "tools/thread.h"
#include "tl/names.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::ReadHistory(ReadArguments args, std::stop_token stop) const {
  using telegram::PeerRef;
  // pts_count of the outcome; a channel's true counts as 1.
  auto ptsCount = Call<int32_t>(
      "run client", stop,
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<int32_t> {
        auto peer = ResolveInScope(scope, telegram::BindInvoker(client, ctx), args.name, peers.get());
        QP_TRY(peer);
        const tl::Object& in = **peer;
        const PeerRef ref = PeerRef::FromInputPeer(*peer);
        if (args.thread != 0) {
          // A thread is read up to its newest message, wherever its messages are kept.
          auto place = FindThread(client, ctx, *peer, args.thread, *peers);
          QP_TRY(place, "failed to find thread");
          tl::Object request(tl::names::kMessagesReadDiscussion);
          // read_max_id never falls below msg_id: with top 40 and newest 0 it is 40.
          request.Set(tl::fields::kPeer, place->peer)
              .Set(tl::fields::kMsgId, place->top)
              .Set(tl::fields::kReadMaxId, std::max(place->newest, place->top));
          auto got = client.Invoke(ctx, request);
          QP_TRY(got, "read discussion");
          const bool* read = std::get_if<bool>(&got->v);
          // A bare true does not tell whether anything was unread, so the count that FindThread
          // took before this request decides.
          return read && *read && place->unread > 0 ? 1 : 0;
        }
        if (ref.kind == PeerRef::Kind::kChannel) {
          tl::Object channel(tl::names::kInputChannel);
          // This request takes an inputChannel, not an input peer, so the id and access hash are
          // carried over from the resolved peer.
          channel.Set(tl::fields::kChannelId, ref.id).Set(tl::fields::kAccessHash, in.Long(tl::fields::kAccessHash));
          tl::Object request(tl::names::kChannelsReadHistory);
          request.Set(tl::fields::kChannel, std::move(channel)).Set(tl::fields::kMaxId, int32_t{0});
          auto got = client.Invoke(ctx, request);
          QP_TRY(got, "failed to read channels");
          const bool* read = std::get_if<bool>(&got->v);
          return read && *read ? 1 : 0;
        }
        if (ref.kind == PeerRef::Kind::kUser || ref.kind == PeerRef::Kind::kChat) {
          tl::Object request(tl::names::kMessagesReadHistory);
          request.Set(tl::fields::kPeer, *peer).Set(tl::fields::kMaxId, int32_t{0});
          auto got = client.Invoke(ctx, request);
          QP_TRY(got, "read history");
          const tl::ObjectPtr* affected = got->AsObject();
          // A reply that holds no object, or a null one, counts as nothing read.
          return affected && *affected ? (*affected)->Int(tl::fields::kPtsCount) : 0;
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
