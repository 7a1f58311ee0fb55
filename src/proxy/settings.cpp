#include "proxy/settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "common/hex.h"

namespace qp::proxy {
namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kMaxDomain = 182;

Error Bad(std::string what) { return Error(ErrorKind::kUsage, "proxy: " + std::move(what)); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// A scheme worth repeating in an error: short and made of scheme characters only.
std::string ShownScheme(std::string_view scheme) {
  bool plain = !scheme.empty() && scheme.size() <= 16 &&
               std::all_of(scheme.begin(), scheme.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
               });
  return plain ? "\"" + std::string(scheme) + "\"" : "in the setting";
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// A host name or IPv4 address, or an IPv6 address (given without its brackets).
Status CheckHost(const std::string& host, bool bracketed) {
  if (host.empty()) return Bad("missing server");
  if (host.size() > 253) return Bad("server name longer than 253 characters");
  if (bracketed) {
    bool ok = std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
    if (!ok || host.find(':') == std::string::npos) return Bad("server is not an IPv6 address");
    return {};
  }
  if (!std::all_of(host.begin(), host.end(), HostChar)) return Bad("server has characters a host name cannot have");
  return {};
}

Result<int> ParsePort(std::string_view text) {
  if (text.empty()) return Bad("missing port");
  if (text.size() > 6 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Bad("port is not a number");
  }
  int port = std::stoi(std::string(text));
  if (port < 1 || port > 65535) return Bad("port " + std::to_string(port) + " is out of range (1-65535)");
  return port;
}

// "host:port", "[v6]:port" into the settings.
Status ParseHostPort(std::string_view text, Settings& s) {
  if (text.empty()) return Bad("missing server");
  std::string_view portText;
  bool bracketed = false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Bad("missing ']' after the IPv6 server");
    s.host = std::string(text.substr(1, close - 1));
    bracketed = true;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return Bad("missing port");
    if (rest.front() != ':') return Bad("unexpected text after the IPv6 server");
    portText = rest.substr(1);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      s.host = std::string(text);
      QP_TRY(CheckHost(s.host, false));
      return Bad("missing port");
    }
    s.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  QP_TRY(CheckHost(s.host, bracketed));
  auto port = ParsePort(portText);
  QP_TRY(port);
  s.port = *port;
  return {};
}

Status CheckLogin(const Settings& s) {
  // SOCKS5 carries each as one length byte (RFC 1929); HTTP has no limit worth a refusal.
  if (s.kind == Kind::kSocks5 && s.hasLogin) {
    if (s.user.empty()) return Bad("socks5 login without a user name");
    if (s.user.size() > 255) return Bad("socks5 user name longer than 255 bytes");
    if (s.password.size() > 255) return Bad("socks5 password longer than 255 bytes");
  }
  // Basic authentication sends "user:password": the first colon ends the user name.
  if (s.kind == Kind::kHttp && s.hasLogin && s.user.find(':') != std::string::npos) {
    return Bad("http user name with ':' (Basic authentication cannot carry it)");
  }
  return {};
}

// scheme://[user:pass@]host:port[/]
Result<Settings> ParseServerUrl(Kind kind, std::string_view rest) {
  Settings s;
  s.kind = kind;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return Bad("unexpected path after the port");
    rest = rest.substr(0, slash);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view login = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = login.find(':');
    auto user = UrlDecode(login.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>("")
                                                 : UrlDecode(login.substr(colon + 1));
    if (!user || !pass) return Bad("broken %-escape in the login");
    s.user = std::move(*user);
    s.password = Secret(std::move(*pass));
    s.hasLogin = true;
  }
  QP_TRY(ParseHostPort(rest, s));
  QP_TRY(CheckLogin(s));
  return s;
}

struct Query {
  std::vector<std::pair<std::string, std::string>> values;
  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : values) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

Result<Query> ParseQuery(std::string_view text) {
  Query q;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = UrlDecode(part.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : UrlDecode(part.substr(eq + 1));
    if (!name || !value) return Bad("broken %-escape in the link");
    q.values.emplace_back(LowerCopy(*name), std::move(*value));
  }
  return q;
}

Status ParseMtproxySecret(std::string_view text, Settings& s) {
  if (text.empty()) return Bad("missing secret");
  auto bytes = DecodeSecretText(text);
  if (!bytes) return Bad("secret is neither hex nor base64");
  const Secret raw(*bytes);  // wipes its copy when done
  std::fill(bytes->begin(), bytes->end(), '\0');
  const Bytes& b = raw.bytes();
  const uint8_t first = b.empty() ? 0 : static_cast<uint8_t>(b.front());
  if (b.size() == kKeySize) {
    s.mode = MtproxyMode::kPlain;
    s.key = Secret(b);
  } else if (b.size() == kKeySize + 1 && first == 0xdd) {
    s.mode = MtproxyMode::kPadded;
    s.key = Secret(b.substr(1));
  } else if (b.size() > kKeySize + 1 && first == 0xee) {
    s.mode = MtproxyMode::kFakeTls;
    s.key = Secret(b.substr(1, kKeySize));
    std::string domain = b.substr(1 + kKeySize);
    if (domain.size() > kMaxDomain) return Bad("fake-TLS domain in the secret is longer than 182 bytes");
    if (!std::all_of(domain.begin(), domain.end(), HostChar)) {
      return Bad("fake-TLS domain in the secret is not a host name");
    }
    s.domain = std::move(domain);
  } else {
    return Bad("secret of " + std::to_string(b.size()) +
               " bytes; expected 16 bytes, dd + 16 bytes, or ee + 16 bytes + a domain");
  }
  return {};
}

// The query of a proxy or socks link.
Result<Settings> ParseLink(bool mtproxy, std::string_view queryText) {
  auto q = ParseQuery(queryText);
  QP_TRY(q);
  Settings s;
  s.kind = mtproxy ? Kind::kMtproxy : Kind::kSocks5;
  const std::string* server = q->Find("server");
  const std::string* port = q->Find("port");
  if (!server || server->empty()) return Bad("missing server in the link");
  bool bracketed = server->size() > 2 && server->front() == '[' && server->back() == ']';
  s.host = bracketed ? server->substr(1, server->size() - 2) : *server;
  if (!bracketed && s.host.find(':') != std::string::npos) bracketed = true;  // a bare IPv6 address
  QP_TRY(CheckHost(s.host, bracketed));
  if (!port) return Bad("missing port in the link");
  auto p = ParsePort(*port);
  QP_TRY(p);
  s.port = *p;
  if (mtproxy) {
    const std::string* secret = q->Find("secret");
    if (!secret) return Bad("missing secret in the link");
    QP_TRY(ParseMtproxySecret(*secret, s));
    return s;
  }
  const std::string* user = q->Find("user");
  const std::string* pass = q->Find("pass");
  if ((user && !user->empty()) || (pass && !pass->empty())) {
    s.hasLogin = true;
    if (user) s.user = *user;
    if (pass) s.password = Secret(*pass);
  }
  QP_TRY(CheckLogin(s));
  return s;
}

bool TelegramHost(std::string_view host) {
  std::string h = LowerCopy(host);
  if (h.starts_with("www.")) h = h.substr(4);
  return h == "t.me" || h == "telegram.me" || h == "telegram.dog";
}

}  // namespace

Secret::~Secret() {
  // Best effort: the buffer is overwritten before it is freed.
  volatile char* p = bytes_.data();
  for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

std::string Settings::Address() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string_view Settings::KindName() const {
  switch (kind) {
    case Kind::kSocks5: return "socks5";
    case Kind::kHttp: return "http";
    case Kind::kMtproxy: return "mtproxy";
  }
  return "";
}

std::optional<std::string> UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto byte = HexDecode(text.substr(i + 1, 2));
    if (!byte || byte->size() != 1) return std::nullopt;
    out += (*byte)[0];
    i += 2;
  }
  return out;
}

std::optional<Bytes> DecodeSecretText(std::string_view text) {
  if (text.size() % 2 == 0) {
    if (auto hex = HexDecode(text)) return hex;
  }
  // Base64, standard or URL-safe alphabet, padding optional (only at the end).
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits of the last character must be zero (a canonical encoding).
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Masked(std::string_view text) {
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, sep + 3));
  std::string_view rest = text.substr(sep + 3);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.append(rest.substr(0, q + 1));
    std::string_view query = rest.substr(q + 1);
    for (bool first = true; !query.empty() || first; first = false) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (!first) out.push_back('&');
      size_t eq = part.find('=');
      auto name = UrlDecode(part.substr(0, eq));
      std::string key = name ? LowerCopy(*name) : "";
      if (eq != std::string_view::npos && (key == "pass" || key == "secret")) {
        out.append(part.substr(0, eq + 1)).append("***");
      } else {
        out.append(part);
      }
      if (amp == std::string_view::npos) break;
    }
    return out;
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view login = rest.substr(0, at);
    size_t colon = login.find(':');
    if (colon != std::string_view::npos) {
      out.append(login.substr(0, colon + 1)).append("***").append(rest.substr(at));
      return out;
    }
  }
  out.append(rest);
  return out;
}

Result<Settings> Parse(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return Bad("empty setting");
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);

  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return Bad("missing scheme (use socks5://, http://, or a t.me or tg:// proxy link)");
  }
  std::string scheme = LowerCopy(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  if (scheme == "tg") {
    size_t q = rest.find('?');
    std::string what = LowerCopy(rest.substr(0, q));
    if (what.ends_with('/')) what.pop_back();
    std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    if (what == "proxy") return ParseLink(true, query);
    if (what == "socks") return ParseLink(false, query);
    return Bad("tg:// link is neither tg://proxy nor tg://socks");
  }
  if (scheme == "http" || scheme == "https") {
    // A t.me link, or (http only) an HTTP CONNECT proxy.
    size_t slash = rest.find_first_of("/?");
    std::string_view host = rest.substr(0, slash);
    if (TelegramHost(host)) {
      std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      size_t q = tail.find('?');
      std::string path = LowerCopy(tail.substr(0, q));
      if (path.ends_with('/')) path.pop_back();
      std::string_view query = q == std::string_view::npos ? std::string_view() : tail.substr(q + 1);
      if (path == "/proxy") return ParseLink(true, query);
      if (path == "/socks") return ParseLink(false, query);
      return Bad("link is neither a t.me/proxy nor a t.me/socks link");
    }
    if (scheme == "https") return Bad("https:// is only accepted for t.me proxy links (an HTTP proxy is http://)");
    return ParseServerUrl(Kind::kHttp, rest);
  }
  if (scheme == "socks5" || scheme == "socks5h") return ParseServerUrl(Kind::kSocks5, rest);
  return Bad("unknown scheme " + ShownScheme(text.substr(0, sep)) +
             " (use socks5://, http://, or a t.me or tg:// proxy link)");
}

}  // namespace qp::proxy
