// The SOCKS5 and HTTP CONNECT cores against scripted server bytes.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "proxy/http_connect.h"
#include "proxy/socks5.h"

namespace qp::proxy {
namespace {

Bytes H(std::string_view hex) { return *HexDecode(hex); }

// Feeds the server's bytes one at a time (every split must work) and returns the outcome.
Result<bool> FeedByteWise(Handshake& h, BytesView bytes) {
  Result<bool> r = false;
  for (char c : bytes) {
    r = h.Feed(BytesView(&c, 1));
    if (!r || *r) return r;
  }
  return r;
}

TEST(Socks5, ExchangeWithoutLogin) {
  Socks5Handshake h("149.154.167.51", 443, false, "", Secret());
  EXPECT_EQ(HexEncode(h.TakeOutput()), "050100");
  EXPECT_EQ(h.TakeOutput(), "");
  ASSERT_EQ(*FeedByteWise(h, H("0500")), false);
  EXPECT_EQ(h.step(), Step::kSocksConnect);
  EXPECT_EQ(HexEncode(h.TakeOutput()), "05010001959aa73301bb");
  // Reply with a domain-name bound address, then tunnel bytes in the same read.
  ASSERT_EQ(*h.Feed(H("05000003") + "\x03" "abc" + H("0050") + "tail"), true);
  EXPECT_EQ(h.step(), Step::kDone);
  EXPECT_EQ(h.TakeLeftover(), "tail");
}

TEST(Socks5, ExchangeWithLoginAndIpv6Target) {
  Socks5Handshake h("2001:db8::1", 443, true, "alice", Secret("pw"));
  EXPECT_EQ(HexEncode(h.TakeOutput()), "05020002");
  ASSERT_EQ(*h.Feed(H("0502")), false);
  EXPECT_EQ(h.step(), Step::kSocksLogin);
  EXPECT_EQ(h.TakeOutput(), H("0105") + "alice" + H("02") + "pw");
  ASSERT_EQ(*h.Feed(H("0100")), false);
  EXPECT_EQ(HexEncode(h.TakeOutput()), "0501000420010db800000000000000000000000101bb");
  ASSERT_EQ(*FeedByteWise(h, H("050000040000000000000000000000000000000001bb")), true);
}

// Every refusal is one the proxy would repeat (kRefused); a refused target may be another
// address of the data centre.
TEST(Socks5, Refusals) {
  struct Case {
    bool login;
    const char* server;  // hex of everything the server sends
    const char* error;
    bool target = false;
  };
  const Case cases[] = {
      {false, "05ff", "socks5: the proxy requires a login"},
      {true, "05ff", "socks5: the proxy accepts none of the offered methods (no login, user name and password)"},
      {true, "05020101", "socks5: login refused"},
      {false, "05000505000001", "socks5: connect: connection refused", true},
      {false, "05000502", "socks5: connect: connection not allowed by ruleset", true},
      {false, "05000509", "socks5: connect: reply code 9", true},
      {false, "0400", "socks5: not a SOCKS5 server (wrong version in its reply)"},
      {false, "0502", "socks5: the proxy chose a method that was not offered (2)"},
      {false, "0500050000090000", "socks5: reply with an unknown address type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Socks5Handshake h("1.2.3.4", 443, c.login, "u", Secret("hunter2"));
    auto r = FeedByteWise(h, H(c.server));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::kRefused);
    EXPECT_EQ(h.TargetRefused(), c.target);
  }
}

TEST(HttpConnect, RequestAndAnswers) {
  HttpConnectHandshake plain("149.154.167.51", 443, false, "", Secret());
  EXPECT_EQ(plain.TakeOutput(), "CONNECT 149.154.167.51:443 HTTP/1.1\r\nHost: 149.154.167.51:443\r\n\r\n");
  HttpConnectHandshake login("::1", 80, true, "Aladdin", Secret("open sesame"));
  EXPECT_EQ(login.TakeOutput(),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");

  HttpConnectHandshake ok("1.2.3.4", 443, false, "", Secret());
  ASSERT_EQ(*FeedByteWise(ok, "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r"), false);
  ASSERT_EQ(*ok.Feed("\n\xef\x01"), true);
  EXPECT_EQ(ok.TakeLeftover(), "\xef\x01");

  // Interim answers before the 200 are skipped, however the bytes arrive.
  HttpConnectHandshake interim("1.2.3.4", 443, false, "", Secret());
  ASSERT_EQ(*FeedByteWise(interim, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\n\r\n"), true);
  EXPECT_EQ(interim.TakeLeftover(), "");

  struct Case {
    const char* answer;
    const char* error;
    bool target = false;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "http: 407 Proxy Authentication Required"},
      {"HTTP/1.1 407\r\n\r\n", "http: 407 (the proxy wants a login)"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", "http: 401 Unauthorized"},
      {"HTTP/1.1 403 Access violation\r\nContent-Length: 3\r\n\r\nabc", "http: 403 Access violation", true},
      {"HTTP/1.1 502 Bad\x01gateway\r\n\r\n", "http: 502 Bad", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403\r\n\r\n", "http: 403", true},
      {"SSH-2.0-OpenSSH\r\n\r\n", "http: not an HTTP answer from the proxy"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "http: not an HTTP answer from the proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    HttpConnectHandshake h("1.2.3.4", 443, false, "", Secret());
    auto r = h.Feed(c.answer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::kRefused);
    EXPECT_EQ(h.TargetRefused(), c.target);
  }
  HttpConnectHandshake endless("1.2.3.4", 443, false, "", Secret());
  auto r = endless.Feed("HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "http: the proxy's answer has no end of headers");
}

}  // namespace
}  // namespace qp::proxy
