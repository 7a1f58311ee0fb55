// Threads of a dialog: a forum topic, the comments of a channel post, the replies to a message.
// A channel post's comments live in the channel's discussion group; FindThread says where.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "telegram/connection/client.h"
#include "telegram/names/peer_cache.h"
#include "telegram/names/resolve.h"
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

// Where requests about `thread` of `dialog` go: the dialog and the thread themselves, with no
// request, unless the dialog is a broadcast channel, whose post's comments are kept in its
// discussion group under the post's copy (FindThread; its errors behind "failed to find
// thread"). Only peer and top are set. `thread` 0, the whole dialog: the dialog itself.
Result<ThreadPlace> ThreadTarget(telegram::TelegramClient& client, const telegram::Context& ctx,
                                 const telegram::ResolvedDialog& dialog, int64_t thread,
                                 telegram::PeerCache& cache);

}  // namespace qp::tools
