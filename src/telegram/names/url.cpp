/*
 * Splits a URL into its parts and looks up values in its query. ParseUrl cuts the text from the
 * outside in: fragment, scheme, query, then authority and path, each cut made before the piece is
 * unescaped so that escaped delimiters cannot move a boundary. The query stays raw in the Url, and
 * QueryValue splits and decodes it on demand. Unescape does the decoding for all of them, with
 * stricter rules for hosts and "+" as a space in queries.
 */
#include "telegram/names/url.h"

#include <algorithm>

#include "log/quote.h"

namespace qp::telegram {
namespace {

// Which part of a URL a text comes from; it decides what unescaping accepts.
enum class Part { kPath, kHost, kUserinfo, kFragment, kQueryComponent };

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// -1 marks a character that is not a hex digit; Unescape tests for it before it shifts the values
// together.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a host name may hold as they are: letters, digits, the sub-delimiters, the brackets and
// colon of addresses and ports, the unreserved marks, and any non-ASCII byte.
bool AllowedInHost(unsigned char c) {
  if (c >= 0x80 || IsAsciiAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

Error EscapeError(std::string_view escape) {
  return Error("invalid URL escape " + log::Quoted(escape));
}

// Only the host and query parts get rules of their own; path, userinfo and fragment are decoded
// alike.
Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end of the text gives i + 2 == size and is refused,
      // with the error quoting what is left.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return EscapeError(s.substr(i, 3));
      }
      // In a host only non-ASCII bytes may be escaped ("%25" is the escaped "%" itself).
      if (part == Part::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 3;
      continue;
    }
    // Elsewhere "+" stays as it is, so a path such as "/+AbCd" keeps it.
    if (c == '+' && part == Part::kQueryComponent) {
      out.push_back(' ');
    } else if (part == Part::kHost && !AllowedInHost(static_cast<unsigned char>(c))) {
      return Error("invalid character " + log::Quoted(std::string_view(&s[i], 1)) + " in host name");
    } else {
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

// Empty, or ":" followed by ASCII digits only.
bool ValidOptionalPort(std::string_view port) {
  // A lone ":" passes too, since no character after it can fail the loop.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text before decoding, so "%" has to be allowed. "@" is allowed because ParseUrl
// splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port but returns it with the host; Url::Hostname strips it. With brackets the port is
// sought after the "]", so the colons in "[::1]:80" are not mistaken for it and ":80" is checked.
Result<std::string> ParseHost(std::string_view host) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!ValidOptionalPort(colonPort)) {
    return Error("invalid port " + log::Quoted(colonPort) + " after host");
  }
  return Unescape(host, Part::kHost);
}

// Splits "scheme:rest". A text whose first character is not a letter, or that holds a
// character other than letters, digits, "+", "-" and "." before its first colon, has no scheme.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view text) {
  // "t.me/durov" stops at the "/" and has no scheme, while "t.me:443/durov" reaches the colon
  // first and gets the scheme "t.me". The views returned point into the caller's text.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), text};
}

}  // namespace

// Turns "t.me:443" into "t.me" and "[::1]:80" into "::1". In "[::1]" the last colon is followed by
// "1]", which is no port, so only the brackets go. The view points into host and is valid only as
// long as that string is.
std::string_view Url::Hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos &&
                                   ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // Without the cast, non-ASCII bytes would be negative where char is signed and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error("invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  // Cut first, so that a "?", ":" or "/" inside the fragment is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    Result<std::string> fragment = Unescape(rest.substr(hash + 1), Part::kFragment);
    QP_TRY(fragment);
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }

  auto scheme = SplitScheme(rest);
  QP_TRY(scheme);
  url.scheme = std::string(scheme->first);
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  rest = scheme->second;

  // Kept undecoded because an escaped "&" or "=" must not split a pair.
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // "tg:resolve?domain=durov" ends here with opaque "resolve", which is not unescaped; host and
  // path stay empty.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // Reached by a text such as "1a:b", whose leading digit rules out a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  // Without a scheme, "///x" is a plain path; with one, it is an empty authority followed by the
  // path "/x".
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    Result<std::string> host =
        ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    QP_TRY(host);
    url.host = std::move(*host);
    url.hasAuthority = true;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
      Result<std::string> decoded = Unescape(userinfo, Part::kUserinfo);
      QP_TRY(decoded);
      url.userinfo = std::move(*decoded);
    }
  }

  // Decoded after all cuts, so "%3F" becomes a "?" in the path and does not start a query.
  Result<std::string> path = Unescape(rest, Part::kPath);
  QP_TRY(path);
  url.path = std::move(*path);
  return url;
}

// Returns the first pair that matches and decodes: "start=1&domain=durov&domain=other" gives
// "durov" for "domain". A key without "=" gives an empty string, which differs from nullopt for a
// missing key.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    // The last pair has no "&" after it, so size + 1 would run past the end; remove_prefix is
    // undefined there.
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t equals = pair.find('=');
    Result<std::string> name = Unescape(pair.substr(0, equals), Part::kQueryComponent);
    if (!name || *name != key) continue;
    Result<std::string> value = Unescape(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
        Part::kQueryComponent);
    // A value with a bad escape is passed over, and a later pair with the same key can still
    // answer.
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace qp::telegram
