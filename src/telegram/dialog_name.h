// Dialog names: what a name given to the history, draft and read tools stands for, decided and
// checked without any request. ResolvePeer (resolve.h) sends the request that follows.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qp::telegram {

struct DialogName {
  enum class Kind { kUsername, kPhone };
  Kind kind = Kind::kUsername;
  // kUsername: a username that passes ValidateUsername. kPhone: the ASCII digits of the
  // number, in order (possibly none).
  std::string value;
};

// Classifies `name` after removing white space from both ends:
// - a link, when it begins with "tg:", "https://", or one of the public link domains t.me,
//   telegram.me, telegram.dog (each also with "www." in front) that is followed by the end of
//   the name or by "/", "?", "#" or ":": the username the link points to (UsernameFromLink);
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
