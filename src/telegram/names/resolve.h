// Dialog name resolution: a username, a public link to one, or a contact's phone number turned
// into the input peer that requests about that dialog need. Runs inside a run's callback and
// keeps nothing between calls: every resolution sends its request.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "telegram/invoker.h"
#include "telegram/names/peer_cache.h"
#include "tl/tl.h"

namespace qp::telegram {

// Returns an inputPeerUser, inputPeerChat or inputPeerChannel for `name`, classified and
// checked by ParseDialogName (dialog_name.h), whose errors come back as they are.
// - A username: contacts.resolveUsername with only the username ("resolve: " before a request
//   error); the answer's peer is looked up in the answer's own user, chat and channel lists
//   ("user <id> not found", "chat <id> not found", "channel <id> not found", the id in
//   decimal; "unexpected peer type <TL name of the peer, or <nil>>").
// - A phone number: contacts.getContacts with hash 0 ("get contacts: " before a request error,
//   "unexpected type <AnswerTypeName>" for an answer other than contacts.contacts); the first contact whose
//   phone is exactly the digits gives inputPeerUser with its id and access_hash (0 when
//   absent), else "can't resolve phone <digits as log::Quoted>". A contact without a phone never
//   matches, so a name without digits finds nobody.
Result<tl::ObjectPtr> ResolvePeer(const Invoker& invoke, std::string_view name);

// What ResolvePeer finds: the input peer and the entity of the answer that it was built from
// (the `user`, `chat` or `channel` record, as Telegram sent it).
struct ResolvedDialog {
  tl::ObjectPtr peer;
  tl::ObjectPtr entity;
};
// ResolvePeer, also keeping the entity; the same requests and errors. With a cache, what the
// requests carried is remembered in it, and a dialog named by kind and id ("user(1003)",
// "channel(4001)", "chat(3001)"):
// - a basic group needs no access hash: inputPeerChat at once, without a request (its entity
//   is the kept record, or a `chat` carrying only the id);
// - a user or channel kept in the cache is addressed with the kept access hash, without a
//   request; otherwise the dialog list (messages.getDialogs, 100 a page, then each folder's
//   list) is walked until an answer carries it. "dialog not found: user(1003)" when none does
//   ("get dialogs: " before a request error).
Result<ResolvedDialog> ResolveDialog(const Invoker& invoke, std::string_view name, PeerCache* cache = nullptr);

}  // namespace qp::telegram
