/*
 * Keeps the latest addressable record of each peer, taken from the entity lists of answers.
 * Remember files records under the kind and id that PeerOfEntity reads, and Find looks them up by
 * the same key.
 */
#include "telegram/names/peer_cache.h"

#include "tl/names.h"

namespace qp::telegram {

PeerRef PeerOfEntity(const tl::Object& entity) {
  const int64_t id = entity.Long(tl::fields::kId);
  if (entity.Is(tl::names::kUser)) return {PeerRef::Kind::kUser, id};
  if (entity.Is(tl::names::kChat)) return {PeerRef::Kind::kChat, id};
  if (entity.Is(tl::names::kChannel)) return {PeerRef::Kind::kChannel, id};
  return {};
}

void PeerCache::Remember(const tl::Vector& list) {
  std::lock_guard lock(mu_);
  for (const tl::Value& v : list) {
    const tl::ObjectPtr* o = v.AsObject();
    if (!o || !*o) continue;
    const tl::Object& entity = **o;
    const PeerRef peer = PeerOfEntity(entity);
    if (peer.IsNone()) continue;
    // Basic groups are exempt because they are addressed by id alone. A skipped record leaves an
    // earlier, usable one in place.
    if (peer.kind != PeerRef::Kind::kChat &&
        (entity.Bool(tl::fields::kMin) || !entity.Has(tl::fields::kAccessHash))) {
      continue;
    }
    entities_[peer] = *o;
    if (peer.kind == PeerRef::Kind::kUser && entity.Bool(tl::fields::kSelf)) self_ = *o;
  }
}

void PeerCache::RememberAnswer(const tl::Object& answer) {
  // Each call takes the lock itself; holding mu_ here as well would deadlock, as std::mutex is not
  // recursive.
  Remember(answer.Vec(tl::fields::kUsers));
  Remember(answer.Vec(tl::fields::kChats));
}

tl::ObjectPtr PeerCache::Find(const PeerRef& peer) const {
  std::lock_guard lock(mu_);
  auto it = entities_.find(peer);
  return it == entities_.end() ? nullptr : it->second;
}

tl::ObjectPtr PeerCache::Self() const {
  std::lock_guard lock(mu_);
  return self_;
}

}  // namespace qp::telegram
