// Dialog names: what a name given to the history, draft and read tools stands for, decided and
// checked without any request. ResolvePeer (resolve.h) sends the request that follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "telegram/names/peer.h"

namespace qp::telegram {

struct DialogName {
  enum class Kind { kUsername, kPhone, kPeer };
  Kind kind = Kind::kUsername;
  // kUsername: a username that passes ValidateUsername. kPhone: the ASCII digits of the
  // number, in order (possibly none). kPeer: empty.
  std::string value;
  // kPeer: the dialog that "user(<id>)", "chat(<id>)" or "channel(<id>)" names.
  PeerRef peer;
};

// The name of a dialog by its kind and id: "user(1003)", "chat(3001)", "channel(4001)" (a
// supergroup is a channel too). What the dialog list gives a dialog without a username.
std::string PeerName(const PeerRef& peer);
// The dialog that a name of PeerName's form stands for; nullopt for any other text (the id
// must be decimal digits only, greater than 0, within 64 bits).
std::optional<PeerRef> ParsePeerName(std::string_view name);

// Classifies `name` after removing white space from both ends:
// - a link, when it begins with "tg:", "https://", or one of the public link domains t.me,
//   telegram.me, telegram.dog (each also with "www." in front) that is followed by the end of
//   the name or by "/", "?", "#" or ":": the username the link points to (UsernameFromLink);
// - a dialog by its kind and id, "user(<id>)", "chat(<id>)" or "channel(<id>)" (ParsePeerName);
// - a phone number, when it begins with "+" or an ASCII digit;
// - otherwise a username, with one leading "@" removed.
// Errors: "validate domain: <ValidateUsername's reason>" and the errors of UsernameFromLink.
Result<DialogName> ParseDialogName(std::string_view name);

// The username of a link (one that ParseDialogName takes for a link). A domain-first link gets
// "https://" in front and loses one trailing "/"; "tg:" not followed by "//" becomes "tg://".
// https links must be on a public link domain and name a username as their first path
// segment; tg links must be tg://resolve?domain=<username>. Errors, <q> being log::Quoted of
// the link as parsed: "invalid URL <q>: <parser's message>", "invalid domain <q>",
// "unsupported deeplink <q>", "invalid deeplink <q>" (another scheme), "should have
// <log::Quoted parameter> query parameter" (with "domain", "invite" or "slug"), "unexpected
// deeplink type <log::Quoted kind>" (with "join" or "message"), an https
// link's first segment's ValidateUsername reason bare, "validate domain: <reason>" for the
// domain of a tg link.
Result<std::string> UsernameFromLink(std::string_view link);

// The username checks, in this order: "is empty", "is too big" (more than 32 bytes),
// "must start with lower letter" (the first byte is not an ASCII letter of either case),
// "must not end with '_'", and "unexpected <c> at <i>" for the first character, scanning from the
// start, that is not an ASCII letter, digit or "_", or that is a "_" right after another one
// (<c> the character as UTF-8, U+FFFD for a byte that does not start a well-formed sequence;
// <i> its byte offset from 0, in decimal).
Status ValidateUsername(std::string_view username);

}  // namespace qp::telegram
