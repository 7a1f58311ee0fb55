// Any text as the proxy setting. Parsing never crashes; an error starts with "proxy: " and
// never repeats the text's login or secret; accepted settings are whole: a port in range, a
// host, a 16-byte key for an MTProxy, and the same setting parses again from a t.me or tg://
// link built from what was accepted (MTProxy and SOCKS5 without login).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "proxy/settings.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%' + qp::HexEncode(std::string(1, static_cast<char>(c)));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = qp::proxy::Parse(text);
  if (!s) {
    Require(s.error().text.starts_with("proxy: "));
    Require(s.error().kind == qp::ErrorKind::kUsage);
    // The only part of the input an error may repeat is a short scheme: no run of 17 input
    // bytes (where a password or secret would be) that holds a character no error text has.
    for (size_t i = 0; i + 17 <= text.size(); ++i) {
      std::string_view piece = text.substr(i, 17);
      if (piece.find_first_of("@&=?#!*~$^|\\{}<>;") == std::string_view::npos) continue;
      Require(s.error().text.find(piece) == std::string::npos);
    }
    return 0;
  }
  Require(s->port >= 1 && s->port <= 65535);
  Require(!s->host.empty());
  std::string server = s->host.find(':') != std::string::npos ? "[" + s->host + "]" : s->host;
  if (s->kind == qp::proxy::Kind::kMtproxy) {
    Require(s->key.size() == 16);
    Require((s->mode == qp::proxy::MtproxyMode::kFakeTls) == !s->domain.empty());
    std::string secret = qp::HexEncode(s->key.bytes());
    if (s->mode == qp::proxy::MtproxyMode::kPadded) secret = "dd" + secret;
    if (s->mode == qp::proxy::MtproxyMode::kFakeTls) secret = "ee" + secret + qp::HexEncode(s->domain);
    auto again = qp::proxy::Parse("tg://proxy?server=" + Encode(server) + "&port=" + std::to_string(s->port) +
                                  "&secret=" + secret);
    Require(again && again->host == s->host && again->key.bytes() == s->key.bytes() && again->mode == s->mode &&
            again->domain == s->domain);
  } else if (s->kind == qp::proxy::Kind::kSocks5 && !s->hasLogin) {
    auto again = qp::proxy::Parse("https://t.me/socks?server=" + Encode(server) + "&port=" + std::to_string(s->port));
    Require(again && again->host == s->host && again->port == s->port && !again->hasLogin);
  }
  return 0;
}
