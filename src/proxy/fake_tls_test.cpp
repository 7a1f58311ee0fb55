// Fake TLS against the known answers of data/telegram/vectors/proxy.json (written by
// proxy_vectors.py from the protocol description, not from this code), and the records.
#include "proxy/fake_tls.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "vectors.h"

namespace qp::proxy {
namespace {

Bytes H(const nlohmann::json& v) { return *HexDecode(v.get<std::string>()); }

TEST(FakeTls, SignsTheHelloAndChecksTheAnswerAsTheVectorsSay) {
  auto v = qp::testing::LoadVectors("proxy.json")["fake_tls"];
  Bytes hello = H(v["hello_zero_random"]);
  SignClientHello(hello, H(v["key"]), v["unix_time"].get<uint32_t>());
  EXPECT_EQ(HexEncode(hello), v["hello_sent"].get<std::string>());

  Bytes answer = H(v["answer"]);
  Bytes clientRandom = H(v["client_random"]);
  auto size = CheckServerAnswer(answer + "tunnel", clientRandom, H(v["key"]));
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(*size, answer.size());
  // Every prefix asks for more bytes; any changed byte fails (wrong secret, forged answer).
  for (size_t n = 0; n < answer.size(); n += 37) {
    EXPECT_EQ(*CheckServerAnswer(answer.substr(0, n), clientRandom, H(v["key"])), 0u);
  }
  for (size_t at : {size_t{0}, size_t{11}, size_t{42}, size_t{60}, answer.size() - 1}) {
    Bytes bad = answer;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    EXPECT_FALSE(CheckServerAnswer(bad, clientRandom, H(v["key"]))) << at;
  }
  Bytes otherKey = H(v["key"]);
  otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
  auto wrong = CheckServerAnswer(answer, clientRandom, otherKey);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "mtproxy: response hash mismatch (wrong secret?)");

  // What the client sends first once the answer checked out.
  TlsRecordWriter writer;
  EXPECT_EQ(HexEncode(writer.Wrap("hello")), v["tunnel_first_records"].get<std::string>());
}

TEST(FakeTls, HelloIsBrowserShaped) {
  int calls = 0;
  auto random = [&](size_t n) { ++calls; return Bytes(n, '\x5a'); };
  Bytes hello = BuildClientHello("example.com", Bytes(32, '\x07'), random);
  ASSERT_EQ(hello.size(), kClientHelloSize);
  EXPECT_EQ(HexEncode(hello.substr(0, 11)), "1603010200010001fc0303");
  EXPECT_EQ(hello.substr(11, 32), Bytes(32, '\0'));
  EXPECT_EQ(HexEncode(hello.substr(43, 1)), "20");
  EXPECT_NE(hello.find("example.com"), Bytes::npos);
  EXPECT_NE(hello.find("\x02h2\x08http/1.1"), Bytes::npos);
  EXPECT_NE(hello.find(Bytes("\x00\x1d\x00\x20", 4) + Bytes(32, '\x07')), Bytes::npos);
  // The longest domain a secret may carry still fits.
  EXPECT_EQ(BuildClientHello(std::string(182, 'a'), Bytes(32, '\x07'), random).size(), kClientHelloSize);
}

TEST(FakeTls, RecordsBothWays) {
  TlsRecordWriter writer;
  Bytes big(2878 + 10, 'x');
  Bytes wire = writer.Wrap(big);
  EXPECT_EQ(wire.size(), 6 + 5 + 2878 + 5 + 10);
  EXPECT_EQ(writer.Wrap("a"), Bytes("\x17\x03\x03\x00\x01" "a", 6));

  TlsRecordReader reader;
  Bytes stream;
  Bytes records = Bytes("\x17\x03\x03\x00\x02" "ab", 7) + Bytes("\x17\x03\x03\x00\x01" "c", 6);
  for (char c : records) ASSERT_TRUE(reader.Feed(BytesView(&c, 1), stream));
  EXPECT_EQ(stream, "abc");
  Bytes out;
  auto bad = reader.Feed(Bytes("\x15\x03\x03\x00\x02\x02\x28", 7), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "mtproxy: unexpected TLS record from the proxy");
}

}  // namespace
}  // namespace qp::proxy
