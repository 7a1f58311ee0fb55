/*
 * Turns peers and user or chat records into the ids and names shown for them. Peers go through
 * PeerRef::FromPeer, while records are told apart by their constructor. DialogNameOf builds on
 * UsernameOf and falls back to kind and id.
 */
#include "tools/peer_names.h"

#include "telegram/names/dialog_name.h"
#include "telegram/names/peer.h"
#include "telegram/names/peer_cache.h"
#include "tl/names.h"

namespace qp::tools {

int64_t PeerIdOf(const tl::ObjectPtr& peer) { return telegram::PeerRef::FromPeer(peer).id; }

tl::ObjectPtr IdOnlyInputPeer(const tl::ObjectPtr& peer) {
  return telegram::PeerRef::FromPeer(peer).ToInputPeer(0);
}

std::string TitleOf(const tl::Object& entity) {
  if (entity.Is(tl::names::kUser)) {
    std::string title = entity.Str(tl::fields::kFirstName);
    const std::string last = entity.Str(tl::fields::kLastName);
    if (!last.empty()) title.append(" ").append(last);
    return title;
  }
  // A chatForbidden is neither of these, so it gives "" even when it carries a title.
  if (entity.Is(tl::names::kChat) || entity.Is(tl::names::kChannel)) return entity.Str(tl::fields::kTitle);
  return {};
}

std::string UsernameOf(const tl::Object& entity) {
  if (entity.Is(tl::names::kUser) || entity.Is(tl::names::kChannel)) return entity.Str(tl::fields::kUsername);
  if (entity.Is(tl::names::kChat)) return "chat(" + std::to_string(entity.Long(tl::fields::kId)) + ")";
  return {};
}

std::string DialogNameOf(const tl::Object& entity) {
  std::string username = UsernameOf(entity);
  // A basic group returns here with its "chat(<id>)", so the fallback below serves users and
  // channels without a username.
  if (!username.empty()) return username;
  const telegram::PeerRef peer = telegram::PeerOfEntity(entity);
  return peer.IsNone() ? std::string() : telegram::PeerName(peer);
}

}  // namespace qp::tools
