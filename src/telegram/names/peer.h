// PeerRef: a peer as the client handles it, its kind and its id, and the one place that
// translates between it and Telegram's peer objects (peerUser, inputPeerChannel, ...).
// User, chat and channel ids are separate spaces: user 5 and channel 5 are different peers,
// so the kind is part of the identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "tl/tl.h"

namespace qp::telegram {

struct PeerRef {
  enum class Kind { kNone, kUser, kChat, kChannel };
  Kind kind = Kind::kNone;
  int64_t id = 0;

  // peerUser, peerChat or peerChannel; kNone for null or any other object.
  static PeerRef FromPeer(const tl::ObjectPtr& peer);
  // inputPeerUser, inputPeerChat or inputPeerChannel; kNone for null or any other object
  // (inputPeerEmpty, inputPeerSelf, ...).
  static PeerRef FromInputPeer(const tl::ObjectPtr& peer);

  // inputPeerUser or inputPeerChannel with `accessHash`, inputPeerChat (a basic group has no
  // access hash); inputPeerEmpty for kNone.
  tl::ObjectPtr ToInputPeer(int64_t accessHash = 0) const;

  // "user", "chat" or "channel": the word the tools print for the kind, which is also the TL
  // name of the peer's entity record; "" for kNone.
  std::string_view Word() const;

  // No peer: kNone, or id 0.
  bool IsNone() const { return kind == Kind::kNone || id == 0; }
  bool operator==(const PeerRef&) const = default;

  // For unordered maps keyed by peer.
  struct Hash {
    size_t operator()(const PeerRef& p) const {
      return std::hash<int64_t>()(p.id) * 4 + static_cast<size_t>(p.kind);
    }
  };
};

}  // namespace qp::telegram
