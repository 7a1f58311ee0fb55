/*
 * Converts between PeerRef and Telegram's peer objects in both directions. The two readers accept
 * separate sets of constructors, so an input peer given to FromPeer reads as no peer, and the
 * reverse. What ToInputPeer writes for a user, chat or channel, FromInputPeer reads back as the
 * same kind and id, but the access hash is lost on the way.
 */
#include "telegram/names/peer.h"
#include "tl/names.h"

#include <memory>

namespace qp::telegram {

PeerRef PeerRef::FromPeer(const tl::ObjectPtr& peer) {
  if (!peer) return {};
  if (peer->Is(tl::names::kPeerUser)) return {Kind::kUser, peer->Long(tl::fields::kUserId)};
  if (peer->Is(tl::names::kPeerChat)) return {Kind::kChat, peer->Long(tl::fields::kChatId)};
  if (peer->Is(tl::names::kPeerChannel)) return {Kind::kChannel, peer->Long(tl::fields::kChannelId)};
  return {};
}

PeerRef PeerRef::FromInputPeer(const tl::ObjectPtr& peer) {
  if (!peer) return {};
  if (peer->Is(tl::names::kInputPeerUser)) return {Kind::kUser, peer->Long(tl::fields::kUserId)};
  if (peer->Is(tl::names::kInputPeerChat)) return {Kind::kChat, peer->Long(tl::fields::kChatId)};
  if (peer->Is(tl::names::kInputPeerChannel)) return {Kind::kChannel, peer->Long(tl::fields::kChannelId)};
  return {};
}

tl::ObjectPtr PeerRef::ToInputPeer(int64_t accessHash) const {
  switch (kind) {
    case Kind::kUser:
      return std::make_shared<const tl::Object>(
          tl::Object(tl::names::kInputPeerUser).Set(tl::fields::kUserId, id).Set(tl::fields::kAccessHash, accessHash));
    case Kind::kChat:
      return std::make_shared<const tl::Object>(tl::Object(tl::names::kInputPeerChat).Set(tl::fields::kChatId, id));
    case Kind::kChannel:
      return std::make_shared<const tl::Object>(
          tl::Object(tl::names::kInputPeerChannel).Set(tl::fields::kChannelId, id).Set(tl::fields::kAccessHash, accessHash));
    // With no default label, compilers that warn about unhandled enumerators can point out a kind
    // added later.
    case Kind::kNone: break;
  }
  return std::make_shared<const tl::Object>(tl::Object(tl::names::kInputPeerEmpty));
}

// PeerName builds names from these words and ParsePeerName matches the same words, so both must
// change together.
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
