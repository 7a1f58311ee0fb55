/*
 * Drives the proxy settings code with tables of input texts and their expected outcome. The first
 * two tables go through Parse: the accepted forms are compared field by field, the refused ones by
 * their complete error text, so rewording a message means changing its row. The remaining tests
 * cover what surrounds Parse: Masked for printing a setting, Address for the host and port pair,
 * and the decoders for secrets and percent-escapes. Each test stands alone and shares nothing but
 * a constant key.
 */
#include "proxy/settings.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace qp::proxy {
namespace {

// The key expected from the plain and padded rows. It is in lower case to match what HexEncode is
// compared with; a row that spells the same key with capital digits must still come out equal.
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";

// One text and the fields Parse must produce from it. The last two members have defaults, so SOCKS
// and HTTP rows can leave them out.
struct Accepted {
  const char* text;
  Kind kind;
  const char* host;
  int port;
  const char* user;      // nullptr: no login
  const char* password;
  MtproxyMode mode = MtproxyMode::kPlain;
  const char* domain = "";
};

TEST(ProxySettings, AcceptedForms) {
  // The rows fix how a text is split before it is unescaped. In "al%40ice:p%3Ass%2F@[::1]:9050"
  // the escaped '@' and ':' do not separate anything, giving the user "al@ice" and the host "::1"
  // without its brackets. In "u:p@@[2001:db8::2]:65535" the last '@' ends the login, so the
  // password is "p@". Links take their parameters in any order and drop what follows '#'. Ports 1
  // and 65535 are the two ends of the range.
  const Accepted cases[] = {
      {"socks5://127.0.0.1:1080", Kind::kSocks5, "127.0.0.1", 1080, nullptr, ""},
      {"SOCKS5://proxy.example:1080/", Kind::kSocks5, "proxy.example", 1080, nullptr, ""},
      {"socks5://al%40ice:p%3Ass%2F@[::1]:9050", Kind::kSocks5, "::1", 9050, "al@ice", "p:ss/"},
      {"socks5://bob@10.0.0.1:1", Kind::kSocks5, "10.0.0.1", 1, "bob", ""},
      {"  http://proxy:3128  ", Kind::kHttp, "proxy", 3128, nullptr, ""},
      {"http://u:p@@[2001:db8::2]:65535", Kind::kHttp, "2001:db8::2", 65535, "u", "p@"},
      {"https://t.me/socks?server=1.2.3.4&port=1080", Kind::kSocks5, "1.2.3.4", 1080, nullptr, ""},
      {"tg://socks?server=h&port=2&user=a%20b&pass=c%26d#x", Kind::kSocks5, "h", 2, "a b", "c&d"},
      {"https://telegram.dog/socks?server=%5B::1%5D&port=3&user=u", Kind::kSocks5, "::1", 3, "u", ""},
      {"https://t.me/proxy?server=mt.example&port=443&secret=00112233445566778899aabbccddeeff",
       Kind::kMtproxy, "mt.example", 443, nullptr, "", MtproxyMode::kPlain},
      {"tg://proxy?secret=dd00112233445566778899AABBCCDDEEFF&port=8443&server=1.1.1.1#frag",
       Kind::kMtproxy, "1.1.1.1", 8443, nullptr, "", MtproxyMode::kPadded},
      {"https://TELEGRAM.ME/proxy/?server=::1&port=443&secret=ee3a8ed8ab7dd43dde5d8b1aa9e1125230b081323781264b5e18e3",
       Kind::kMtproxy, "::1", 443, nullptr, "", MtproxyMode::kFakeTls, "google.com"},
      // base64: standard alphabet with padding, URL-safe without, of the same dd secret
      {"tg://proxy?server=h&port=1&secret=3QPXGfSXSRO2sJtzb3tf0f2=", Kind::kMtproxy, "h", 1, nullptr, "",
       MtproxyMode::kPadded},
      {"tg://proxy?server=h&port=1&secret=3QDVRmQKWXI7qVivl0tb2m3", Kind::kMtproxy, "h", 1, nullptr, "",
       MtproxyMode::kPadded},
      // ee + key + "a.b" in URL-safe base64 ('-' and '_' present)
      {"tg://proxy?server=h&port=1&secret=7v7-_v7-_v7-_v7-_v7-_v5hLmI", Kind::kMtproxy, "h", 1, nullptr, "",
       MtproxyMode::kFakeTls, "a.b"},
  };
  for (const Accepted& c : cases) {
    // All rows run through the same lines, so the trace is what names the failing one.
    SCOPED_TRACE(c.text);
    auto s = Parse(c.text);
    // ASSERT, not EXPECT: the lines below dereference the result, which holds no settings after a
    // refusal.
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    // A null user in the row means that no login may be reported; the name and the password are
    // then not compared.
    EXPECT_EQ(s->hasLogin, c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(s->user, c.user);
      EXPECT_EQ(s->password.bytes(), c.password);
    }
    if (c.kind == Kind::kMtproxy) {
      EXPECT_EQ(s->mode, c.mode);
      EXPECT_EQ(s->domain, c.domain);
      // The marker byte in front (dd or ee) selects the mode and is not part of the key: a secret
      // of 17 bytes still leaves 16 here.
      EXPECT_EQ(s->key.size(), 16u);
      // Fake-TLS rows are checked by key length and domain only.
      if (c.mode != MtproxyMode::kFakeTls) {
        EXPECT_EQ(HexEncode(s->key.bytes()), kKeyHex);
      }
    }
  }
}

// A refusal has to name what is wrong without repeating a password or a secret, since the text may
// end up on a screen or in a log.
TEST(ProxySettings, RefusedFormsNameTheFaultAndHideSecrets) {
  struct Refused {
    const char* text;
    const char* error;
  };
  // Neighbouring rows mark the limits: ports 0 and 65536 lie just outside the range. An unknown
  // scheme is quoted when it is a plain word such as "ftp", but not when the part before "://"
  // could contain a login. A secret of 17 bytes is refused both for a wrong marker (aa) and for ee
  // with no domain after the key.
  const Refused cases[] = {
      {"", "proxy: empty setting"},
      {"127.0.0.1:1080", "proxy: missing scheme (use socks5://, http://, or a t.me or tg:// proxy link)"},
      {"ftp://h:1", "proxy: unknown scheme \"ftp\" (use socks5://, http://, or a t.me or tg:// proxy link)"},
      {"user:hunter2@x://h:1", "proxy: unknown scheme in the setting (use socks5://, http://, or a t.me or tg:// proxy link)"},
      {"socks5://", "proxy: missing server"},
      {"socks5://host", "proxy: missing port"},
      {"socks5://host:", "proxy: missing port"},
      {"socks5://:1080", "proxy: missing server"},
      {"socks5://host:0", "proxy: port 0 is out of range (1-65535)"},
      {"socks5://host:65536", "proxy: port 65536 is out of range (1-65535)"},
      {"socks5://host:12a", "proxy: port is not a number"},
      {"socks5://ho st:1", "proxy: server has characters a host name cannot have"},
      {"socks5://[::1:1", "proxy: missing ']' after the IPv6 server"},
      {"socks5://[zz]:1", "proxy: server is not an IPv6 address"},
      {"socks5://host:1/path", "proxy: unexpected path after the port"},
      {"socks5://:hunter2@h:1", "proxy: socks5 login without a user name"},
      {"socks5://u:%zzhunter2@h:1", "proxy: broken %-escape in the login"},
      {"http://al%3Aice:hunter2@h:1", "proxy: http user name with ':' (Basic authentication cannot carry it)"},
      {"https://proxy.example:443", "proxy: https:// is only accepted for t.me proxy links (an HTTP proxy is http://)"},
      {"https://t.me/joinchat/abc", "proxy: link is neither a t.me/proxy nor a t.me/socks link"},
      {"tg://resolve?domain=x", "proxy: tg:// link is neither tg://proxy nor tg://socks"},
      {"tg://proxy?port=1&secret=00112233445566778899aabbccddeeff", "proxy: missing server in the link"},
      {"tg://proxy?server=h&secret=00112233445566778899aabbccddeeff", "proxy: missing port in the link"},
      {"tg://proxy?server=h&port=99999&secret=00112233445566778899aabbccddeeff",
       "proxy: port 99999 is out of range (1-65535)"},
      {"tg://proxy?server=h&port=1", "proxy: missing secret in the link"},
      {"tg://proxy?server=h&port=1&secret=", "proxy: missing secret"},
      {"tg://proxy?server=h&port=1&secret=0011223344556677", 
       "proxy: secret of 8 bytes; expected 16 bytes, dd + 16 bytes, or ee + 16 bytes + a domain"},
      {"tg://proxy?server=h&port=1&secret=aa00112233445566778899aabbccddeeff",
       "proxy: secret of 17 bytes; expected 16 bytes, dd + 16 bytes, or ee + 16 bytes + a domain"},
      {"tg://proxy?server=h&port=1&secret=ee00112233445566778899aabbccddeeff",
       "proxy: secret of 17 bytes; expected 16 bytes, dd + 16 bytes, or ee + 16 bytes + a domain"},
      {"tg://proxy?server=h&port=1&secret=ee00112233445566778899aabbccddeeff2f2f",
       "proxy: fake-TLS domain in the secret is not a host name"},
      {"tg://proxy?server=h&port=1&secret=not*a*secret!", "proxy: secret is neither hex nor base64"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Parse(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.error);
    EXPECT_EQ(s.error().kind, ErrorKind::kUsage);
    // Each of these strings occurs in the password or secret of some row above. Every error is
    // searched for all three, whichever row it comes from.
    for (const char* secret : {"hunter2", "0011223344556677", "not*a"}) {
      EXPECT_EQ(s.error().text.find(secret), std::string::npos) << secret;
    }
  }
  // A domain over 182 bytes.
  std::string longSecret = "ee" + std::string(kKeyHex) + HexEncode(std::string(183, 'a'));
  auto s = Parse("tg://proxy?server=h&port=1&secret=" + longSecret);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "proxy: fake-TLS domain in the secret is longer than 182 bytes");
}

// Masked replaces just the password or secret and keeps the rest as typed, including the spelling
// of a parameter name such as "SECRET" or "pa%73s". It also has to work on texts that Parse
// refuses, such as a link with a secret that is too short or one without a port. After "pass=" the
// mask also swallows the "#x" at the end.
TEST(ProxySettings, MaskedHidesPasswordsAndSecrets) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5://alice:hunter2@h:1", "socks5://alice:***@h:1"},
      {"http://u:p@@[2001:db8::2]:3128", "http://u:***@[2001:db8::2]:3128"},
      {"socks5://bob@h:1", "socks5://bob@h:1"},
      {"https://t.me/socks?server=h&port=1&user=alice&pass=hunter2#x", "https://t.me/socks?server=h&port=1&user=alice&pass=***"},
      {"tg://proxy?server=h&port=1&secret=0011223344556677", "tg://proxy?server=h&port=1&secret=***"},
      {"tg://proxy?SECRET=0011223344556677&server=h&port=1", "tg://proxy?SECRET=***&server=h&port=1"},
      {"tg://socks?pa%73s=hunter2&server=h", "tg://socks?pa%73s=***&server=h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Masked(c.text), c.masked) << c.text;
}

// The host is stored without brackets, so Address has to put them back for IPv6; otherwise the
// port would run into the address as "::1:1080".
TEST(ProxySettings, AddressBracketsIpv6) {
  EXPECT_EQ(Parse("socks5://[::1]:1080")->Address(), "[::1]:1080");
  EXPECT_EQ(Parse("http://h:8080")->Address(), "h:8080");
}

TEST(ProxySettings, SecretText) {
  EXPECT_EQ(DecodeSecretText("0aFF"), Bytes("\x0a\xff", 2));
  // The standard and the URL-safe characters mean the same and may be mixed in one text.
  EXPECT_EQ(DecodeSecretText("+/-_"), DecodeSecretText("+/+/"));
  // A single character is half a hex byte, and as base64 it holds 6 bits, too few for one byte.
  EXPECT_FALSE(DecodeSecretText("a"));
  EXPECT_FALSE(DecodeSecretText("AB="));  // leftover bits set
  EXPECT_FALSE(DecodeSecretText("=AAA"));
  // '+' stays a plus sign here; it does not stand for a space as it does in form encoding.
  EXPECT_EQ(UrlDecode("a%2Bb+c"), "a+b+c");
  // An escape needs two hex digits: this one is cut short, the next has a letter outside the
  // range.
  EXPECT_FALSE(UrlDecode("%4"));
  EXPECT_FALSE(UrlDecode("%g0"));
}

}  // namespace
}  // namespace qp::proxy
