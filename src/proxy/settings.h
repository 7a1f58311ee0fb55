// The proxy setting (--proxy, TG_PROXY): its accepted forms and what they decode to.
//
// Accepted:
//   socks5://[user:pass@]host:port          SOCKS5, optional login (user and pass URL-encoded)
//   http://[user:pass@]host:port            HTTP CONNECT, optional Basic login
//   https://t.me/proxy?server=&port=&secret=   (also tg://proxy?, telegram.me, telegram.dog)
//   https://t.me/socks?server=&port=[&user=&pass=]   (also tg://socks?)
// Query values are URL-decoded and a #fragment is ignored. A host is an IP literal (IPv6 in
// brackets) or a name, resolved when connecting. MTProxy secrets are hex or base64 (either
// alphabet, padding optional): 16 bytes plain, dd + 16 bytes (padded intermediate), or
// ee + 16 bytes + the domain to present (fake TLS).
//
// Every error starts with "proxy: " and says what is wrong; none contains the password or the
// secret (nor the setting's text, which may hold them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::proxy {

// Bytes that must never reach a log line or an error text: there is no conversion to text,
// only the raw bytes for the code that sends them. Cleared on destruction.
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes bytes) : bytes_(std::move(bytes)) {}
  ~Secret();
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;

  const Bytes& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

enum class Kind { kSocks5, kHttp, kMtproxy };

// What an MTProxy secret asks for.
enum class MtproxyMode {
  kPlain,    // 16 bytes: the obfuscated transport, intermediate framing
  kPadded,   // dd + 16 bytes: padded intermediate framing
  kFakeTls,  // ee + 16 bytes + domain: the stream inside fake TLS records
};

struct Settings {
  Kind kind = Kind::kSocks5;
  std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
  int port = 0;
  // SOCKS5 and HTTP: the login, when one was given (user may be empty only without a login).
  std::string user;
  Secret password;
  bool hasLogin = false;
  // MTProxy: the 16-byte key of the secret, the mode its prefix asked for, and for fake TLS
  // the domain to present.
  Secret key;
  MtproxyMode mode = MtproxyMode::kPlain;
  std::string domain;

  // "host:port" ("[host]:port" for IPv6): what error texts call the proxy.
  std::string Address() const;
  // "socks5", "http" or "mtproxy".
  std::string_view KindName() const;
};

Result<Settings> Parse(std::string_view text);

// The setting's text with its password and MTProxy secret replaced by "***" (a login's
// password, the pass and secret values of a link), and without a #fragment: for files that
// must not keep them. The rest stays as written.
std::string Masked(std::string_view text);

// Helpers of the parser, also used by its tests.
// %XX escapes decoded ('+' stays '+'); nullopt for a broken escape.
std::optional<std::string> UrlDecode(std::string_view text);
// MTProxy secret bytes from hex (tried first) or base64 in either alphabet, with or without
// padding; nullopt when it is neither.
std::optional<Bytes> DecodeSecretText(std::string_view text);

}  // namespace qp::proxy
