// Threads of a dialog: a forum topic, the comments of a channel post, the replies to a message.
// A channel post's comments live in the channel's discussion group; FindThread says where.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "telegram/connection/client.h"
#include "telegram/names/peer_cache.h"
#include "tl/tl.h"

namespace qp::tools {

// Where a thread's messages are, as messages.getDiscussionMessage tells it.
struct ThreadPlace {
  tl::ObjectPtr peer;   // input peer of the dialog that holds them (the discussion group for a post)
  int64_t top = 0;      // the thread's first message there
  int64_t newest = 0;   // its newest message; 0 when it has none
  int32_t unread = 0;   // its unread messages
};

// Sends messages.getDiscussionMessage for message `thread` of `peer` and keeps what the answer
// carried in `cache`. Errors: the request's, "unexpected type <TL name>", "thread <id> not found"
// when the answer names no message.
Result<ThreadPlace> FindThread(telegram::TelegramClient& client, const telegram::Context& ctx,
                               const tl::ObjectPtr& peer, int64_t thread, telegram::PeerCache& cache);

// Whether a dialog's record is a broadcast channel (its posts' comments are elsewhere).
bool IsBroadcast(const tl::ObjectPtr& entity);

}  // namespace qp::tools
