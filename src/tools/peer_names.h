// The IDs, titles and names that the tools give peers and their users, chats and channels. All
// take TL objects as Telegram sends them and never fail: an unexpected kind gives the zero answer.
#pragma once

#include <cstdint>
#include <string>

#include "tl/tl.h"

namespace qp::tools {

// peerUser -> user_id, peerChat -> chat_id, peerChannel -> channel_id; null or other kinds 0.
int64_t PeerIdOf(const tl::ObjectPtr& peer);
// The ID-only input peer of a peer (access hash 0); inputPeerEmpty for anything else.
tl::ObjectPtr IdOnlyInputPeer(const tl::ObjectPtr& peer);
// A user's first name, with a blank and the last name when there is one; a chat's or a
// channel's title; "" for anything else.
std::string TitleOf(const tl::Object& entity);
// A user's or channel's username (may be empty), "chat(<id>)" for a basic group, else "".
std::string UsernameOf(const tl::Object& entity);
// The name the tools address a dialog by: a user's or channel's username, and for one
// without, "user(<id>)" or "channel(<id>)"; "chat(<id>)" for a basic group; "" for anything
// else.
std::string DialogNameOf(const tl::Object& entity);

}  // namespace qp::tools
