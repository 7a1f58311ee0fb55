// The users, basic groups and channels that the account's own answers carried, kept for the
// life of the process: a user or channel can only be addressed with the access hash that
// Telegram handed out with it, so a name such as "user(1003)" needs one of these records (or
// a walk over the dialog list that finds it). Shared by every call; all operations lock.
#pragma once

#include <mutex>
#include <unordered_map>

#include "telegram/names/peer.h"
#include "tl/tl.h"

namespace qp::telegram {

class PeerCache {
 public:
  // Keeps each `user`, `chat` and `channel` of `list` (an answer's users or chats), replacing
  // what was kept for that peer. Records marked min, and users and channels without an access
  // hash, cannot address their peer and are skipped.
  void Remember(const tl::Vector& list);
  // Remember over an answer's "users" and "chats" lists.
  void RememberAnswer(const tl::Object& answer);
  // The record kept for `peer`, or null.
  tl::ObjectPtr Find(const PeerRef& peer) const;
  // The account's own user record (the user marked self), once an answer carried it; or null.
  tl::ObjectPtr Self() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<PeerRef, tl::ObjectPtr, PeerRef::Hash> entities_;
  tl::ObjectPtr self_;
};

// The peer that a user, chat or channel record stands for; kNone for any other record.
PeerRef PeerOfEntity(const tl::Object& entity);

}  // namespace qp::telegram
