/*
 * Works out which dialog and which first message a request about a thread must name. ThreadTarget
 * answers from its arguments unless the dialog is a broadcast channel; then FindThread asks
 * Telegram, stores the answer's peers in the caller's cache and addresses the holding dialog from
 * there.
 */
#include "tools/thread.h"

#include <string>

#include "telegram/invoker.h"
#include "telegram/names/peer.h"
#include "tl/names.h"

namespace qp::tools {

using telegram::PeerRef;

namespace {

// Whether a dialog's record is a broadcast channel (its posts' comments are elsewhere).
bool IsBroadcast(const tl::ObjectPtr& entity) {
  // Supergroups are channel objects too, and the megagroup flag tells them apart. A null record
  // counts as no broadcast.
  return entity && entity->Is(tl::names::kChannel) && !entity->Bool(tl::fields::kMegagroup);
}

}  // namespace

Result<ThreadPlace> FindThread(telegram::TelegramClient& client, const telegram::Context& ctx,
                               const tl::ObjectPtr& peer, int64_t thread, telegram::PeerCache& cache) {
  tl::Object request(tl::names::kMessagesGetDiscussionMessage);
  request.Set(tl::fields::kPeer, peer).Set(tl::fields::kMsgId, thread);
  Result<tl::Value> got = client.Invoke(ctx, request);
  QP_TRY(got);
  const tl::ObjectPtr* answer = got->AsObject();
  if (!answer || !*answer || !(*answer)->Is(tl::names::kMessagesDiscussionMessage)) {
    return Error("unexpected type " + telegram::AnswerTypeName(*got));
  }
  const tl::Object& discussion = **answer;
  // Must precede the loop, which looks up the holding dialog's access hash in this cache.
  cache.RememberAnswer(discussion);
  // The first message of the answer is the thread's first message, in the dialog that holds it.
  for (const tl::Value& v : discussion.Vec(tl::fields::kMessages)) {
    const tl::ObjectPtr* m = v.AsObject();
    if (!m || !*m) continue;
    const PeerRef where = PeerRef::FromPeer((*m)->Obj(tl::fields::kPeerId));
    if (where.IsNone()) continue;
    ThreadPlace place;
    // When the thread lies in the dialog that was asked about, the caller's input peer serves as
    // it is.
    if (where == PeerRef::FromInputPeer(peer)) {
      place.peer = peer;
    } else {
      // Without a record there is no access hash to address the dialog with, so the thread counts
      // as not found.
      tl::ObjectPtr holder = cache.Find(where);
      if (!holder) return Error("thread " + std::to_string(thread) + " not found");
      place.peer = where.ToInputPeer(holder->Long(tl::fields::kAccessHash));
    }
    place.top = (*m)->Int(tl::fields::kId);
    place.newest = discussion.Int(tl::fields::kMaxId);
    place.unread = discussion.Int(tl::fields::kUnreadCount);
    return place;
  }
  return Error("thread " + std::to_string(thread) + " not found");
}

Result<ThreadPlace> ThreadTarget(telegram::TelegramClient& client, const telegram::Context& ctx,
                                 const telegram::ResolvedDialog& dialog, int64_t thread,
                                 telegram::PeerCache& cache) {
  // Thread 57 of a group comes back unchanged as top 57. Thread 57 of a broadcast channel can come
  // back as, say, top 912 in the discussion group.
  if (thread == 0 || !IsBroadcast(dialog.entity)) return ThreadPlace{.peer = dialog.peer, .top = thread};
  auto place = FindThread(client, ctx, dialog.peer, thread, cache);
  QP_TRY(place, "failed to find thread");
  return place;
}

}  // namespace qp::tools
