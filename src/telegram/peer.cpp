/*
 * Translates between TL peer objects and PeerRef, a kind with an id. The two From functions read a
 * peer by its constructor name and give an empty PeerRef for null or any other constructor.
 * ToInputPeer goes the other way and needs the access hash from the caller, since a PeerRef does
 * not hold one.
 */
#include "telegram/peer.h"

#include <memory>

namespace qp::telegram {

PeerRef PeerRef::FromPeer(const tl::ObjectPtr& peer) {
  if (!peer) return {};
  if (peer->Is("peerUser")) return {Kind::kUser, peer->Long("user_id")};
  if (peer->Is("peerChat")) return {Kind::kChat, peer->Long("chat_id")};
  if (peer->Is("peerChannel")) return {Kind::kChannel, peer->Long("channel_id")};
  return {};
}

PeerRef PeerRef::FromInputPeer(const tl::ObjectPtr& peer) {
  if (!peer) return {};
  if (peer->Is("inputPeerUser")) return {Kind::kUser, peer->Long("user_id")};
  if (peer->Is("inputPeerChat")) return {Kind::kChat, peer->Long("chat_id")};
  if (peer->Is("inputPeerChannel")) return {Kind::kChannel, peer->Long("channel_id")};
  return {};
}

tl::ObjectPtr PeerRef::ToInputPeer(int64_t accessHash) const {
  switch (kind) {
    case Kind::kUser:
      return std::make_shared<const tl::Object>(
          tl::Object("inputPeerUser").Set("user_id", id).Set("access_hash", accessHash));
    // A chat is addressed by its id alone, so accessHash is ignored here.
    case Kind::kChat:
      return std::make_shared<const tl::Object>(tl::Object("inputPeerChat").Set("chat_id", id));
    case Kind::kChannel:
      return std::make_shared<const tl::Object>(
          tl::Object("inputPeerChannel").Set("channel_id", id).Set("access_hash", accessHash));
    case Kind::kNone: break;
  }
  // Reached for kNone: the caller gets an inputPeerEmpty object, not a null pointer.
  return std::make_shared<const tl::Object>(tl::Object("inputPeerEmpty"));
}

std::string_view PeerRef::Word() const {
  switch (kind) {
    case Kind::kUser: return "user";
    case Kind::kChat: return "chat";
    case Kind::kChannel: return "channel";
    case Kind::kNone: break;
  }
  return "";
}

}  // namespace qp::telegram
