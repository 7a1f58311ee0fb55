/*
 * Decides what a dialog name stands for by working on its text alone. ParseDialogName trims the
 * name and tries its forms in a fixed order: kind and id, link, phone number, username. A link
 * goes through UsernameFromLink, which brings it into full URL form, has ParseDeeplink sort it by
 * scheme into a Deeplink, and only then judges whether that holds a usable username.
 * ValidateUsername is the shared check behind both the link path and the plain username path.
 */
#include "telegram/names/dialog_name.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/space.h"
#include "json/escape.h"
#include "log/quote.h"
#include "telegram/names/url.h"

namespace qp::telegram {
namespace {

constexpr size_t kMaxUsername = 32;
constexpr std::string_view kLinkDomains[] = {"t.me", "telegram.me", "telegram.dog"};
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLinkDomain(std::string_view host) {
  for (std::string_view domain : kLinkDomains) {
    if (host == domain) return true;
  }
  return false;
}

// The link domain (with an optional "www.") that `s` begins with, or empty.
std::string_view LeadingLinkDomain(std::string_view s) {
  size_t www = s.starts_with("www.") ? 4 : 0;
  for (std::string_view domain : kLinkDomains) {
    std::string_view rest = s.substr(www);
    if (!rest.starts_with(domain)) continue;
    rest.remove_prefix(domain.size());
    // The domain has to end here, or a name such as "t.mexico" would be taken for a link to t.me.
    if (rest.empty() || std::string_view("/?#:").find(rest[0]) != std::string_view::npos) {
      return s.substr(0, www + domain.size());
    }
  }
  return {};
}

bool IsLink(std::string_view name) {
  return name.starts_with("tg:") || name.starts_with("https://") || !LeadingLinkDomain(name).empty();
}

// Splits "a/b/c" at every "/".
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // At least one segment comes out, even for an empty path, so callers may read element 0
  // unchecked. Empty segments are kept: "a//b" gives "a", "" and "b". The views point into the
  // caller's text.
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// A parsed link before its checks: its kind ("resolve", "join", "message"), the name of the
// parameter that kind needs, and that parameter's value when the link has one.
struct Deeplink {
  std::string_view kind;
  std::string_view parameter;
  std::optional<std::string> value;
};

Deeplink Resolve(std::optional<std::string> domain) { return {"resolve", "domain", std::move(domain)}; }
Deeplink Join(std::optional<std::string> invite) { return {"join", "invite", std::move(invite)}; }
Deeplink Message(std::optional<std::string> slug) { return {"message", "slug", std::move(slug)}; }

Result<Deeplink> HttpsDeeplink(const Url& url, const std::string& link) {
  std::string_view host = url.Hostname();
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (!IsLinkDomain(host)) return Error("invalid domain " + log::Quoted(link));

  std::string_view path = url.path;
  if (path.starts_with("/")) path.remove_prefix(1);
  // One slash goes from each end, so "/name/" leaves the single segment "name", while "//name"
  // still starts with an empty segment and is refused below.
  if (path.ends_with("/")) path.remove_suffix(1);
  std::vector<std::string_view> segments = Segments(path);
  std::string_view first = segments[0];
  auto second = [&]() -> std::optional<std::string> {
    if (segments.size() < 2) return std::nullopt;
    return std::string(segments[1]);
  };
  if (first.empty()) return Error("unsupported deeplink " + log::Quoted(link));
  // The reserved words have to be tested before the username check, because "joinchat" and "m"
  // would both pass it and be returned as usernames.
  if (first == "joinchat") return Join(second());
  // The marker byte is dropped: "+abc" becomes an invite "abc". A lone "+" leaves an empty value,
  // which UsernameFromLink reports as a missing "invite".
  if (first[0] == '+' || first[0] == ' ') return Join(std::string(first.substr(1)));
  if (first == "m") return Message(second());
  QP_TRY(ValidateUsername(first));
  return Resolve(std::string(first));
}

Result<Deeplink> TgDeeplink(const Url& url, const std::string& link) {
  if (url.host == "resolve") return Resolve(QueryValue(url.rawQuery, "domain"));
  if (url.host == "join") return Join(QueryValue(url.rawQuery, "invite"));
  if (url.host == "message") return Message(QueryValue(url.rawQuery, "slug"));
  return Error("unsupported deeplink " + log::Quoted(link));
}

Result<Deeplink> ParseDeeplink(const Url& url, const std::string& link) {
  if (url.scheme == "https") return HttpsDeeplink(url, link);
  if (url.scheme == "tg") return TgDeeplink(url, link);
  return Error("invalid deeplink " + log::Quoted(link));
}

}  // namespace

Status ValidateUsername(std::string_view username) {
  // This comes first because the checks below read the first and last byte, which an empty view
  // does not have.
  if (username.empty()) return Error("is empty");
  if (username.size() > kMaxUsername) return Error("is too big");
  if (!IsAsciiLetter(username[0])) return Error("must start with lower letter");
  if (username.back() == '_') return Error("must not end with '_'");
  for (size_t i = 0; i < username.size();) {
    const char c = username[i];
    // The second underscore is the one reported: "a__b" fails with "unexpected _ at 2".
    const bool doubleUnderscore = c == '_' && i > 0 && username[i - 1] == '_';
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || (c == '_' && !doubleUnderscore)) {
      ++i;
      continue;
    }
    // Accepted characters are one byte each, so i stands at the start of a character here and a
    // multi-byte one can be quoted whole. A width of 0 means that no well-formed sequence starts
    // at i.
    size_t width = json::Utf8SequenceLength(username, i);
    std::string_view character = width ? username.substr(i, width) : kReplacementCharacter;
    return Error("unexpected " + std::string(character) + " at " + std::to_string(i));
  }
  return Status::Ok();
}

Result<std::string> UsernameFromLink(std::string_view text) {
  std::string link;
  if (!LeadingLinkDomain(text).empty()) {
    link = "https://" + std::string(text);
    if (link.ends_with("/")) link.pop_back();
  } else if (text.starts_with("tg:") && !text.starts_with("tg://")) {
    link = "tg://" + std::string(text.substr(3));
  } else {
    link = std::string(text);
  }

  Result<Url> url = ParseUrl(link);
  QP_TRY(url, "invalid URL " + log::Quoted(link));

  Result<Deeplink> deeplink = ParseDeeplink(*url, link);
  QP_TRY(deeplink);
  // The value is checked before the kind, so "t.me/joinchat" complains about a missing "invite",
  // and only an invite link with a value gets the "unexpected deeplink type" error.
  if (!deeplink->value || deeplink->value->empty()) {
    return Error("should have " + log::Quoted(deeplink->parameter) + " query parameter");
  }
  if (deeplink->kind != "resolve") {
    return Error("unexpected deeplink type " + log::Quoted(deeplink->kind));
  }
  // A tg link's domain is first checked here; an https link's name has already passed the same
  // check in HttpsDeeplink.
  QP_TRY(ValidateUsername(*deeplink->value), "validate domain");
  return std::move(*deeplink->value);
}

std::string PeerName(const PeerRef& peer) {
  return std::string(peer.Word()) + "(" + std::to_string(peer.id) + ")";
}

std::optional<PeerRef> ParsePeerName(std::string_view name) {
  constexpr std::pair<std::string_view, PeerRef::Kind> kKinds[] = {
      {"user(", PeerRef::Kind::kUser}, {"chat(", PeerRef::Kind::kChat}, {"channel(", PeerRef::Kind::kChannel}};
  for (const auto& [open, kind] : kKinds) {
    if (!name.starts_with(open) || !name.ends_with(")")) continue;
    // The length cannot wrap around: each opening ends in "(", so the final ")" is a separate
    // byte. For "user(1003)" it is 10 - 5 - 1 = 4.
    const std::string_view digits = name.substr(open.size(), name.size() - open.size() - 1);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    int64_t id = 0;
    for (char c : digits) {
      if (!IsAsciiDigit(c)) return std::nullopt;
      // Tests for overflow before it can happen. With id at 922337203685477580, a next digit of 7
      // gives exactly INT64_MAX and passes, while 8 lowers the bound to 922337203685477579 and is
      // refused.
      if (id > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      id = id * 10 + (c - '0');
    }
    if (id == 0) return std::nullopt;
    return PeerRef{kind, id};
  }
  return std::nullopt;
}

Result<DialogName> ParseDialogName(std::string_view name) {
  name = TrimSpace(name);
  // A malformed form is no error yet: "user(0)" goes on to the username check and fails there at
  // the "(".
  if (std::optional<PeerRef> peer = ParsePeerName(name)) {
    return DialogName{DialogName::Kind::kPeer, {}, *peer};
  }
  if (IsLink(name)) {
    Result<std::string> username = UsernameFromLink(name);
    QP_TRY(username);
    return DialogName{DialogName::Kind::kUsername, std::move(*username), {}};
  }
  // This cannot take a valid username away, since those start with a letter. Everything but the
  // digits is dropped: "+1 (555) 010" becomes "1555010".
  if (!name.empty() && (name[0] == '+' || IsAsciiDigit(name[0]))) {
    std::string digits;
    for (char c : name) {
      if (IsAsciiDigit(c)) digits.push_back(c);
    }
    return DialogName{DialogName::Kind::kPhone, std::move(digits), {}};
  }
  if (name.starts_with("@")) name.remove_prefix(1);
  QP_TRY(ValidateUsername(name), "validate domain");
  return DialogName{DialogName::Kind::kUsername, std::string(name), {}};
}

}  // namespace qp::telegram
