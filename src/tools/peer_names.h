// Naming helpers shared by the dialog list and the history tool. All take TL objects as
// Telegram sends them and never fail: an unexpected kind gives the zero answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// The text cut to its first 20 words joined by single blanks and followed by "..." when it has
// more than 20; words are separated by runs of Unicode White_Space. Unchanged otherwise.
std::string ShortenText(std::string_view text);

}  // namespace qp::tools
