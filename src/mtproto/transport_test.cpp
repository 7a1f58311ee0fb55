#include "mtproto/transport.h"

#include <gtest/gtest.h>

#include "crypto/test_vectors.h"

namespace qp::mtproto {
namespace {

using crypto::testing::Hex;
using crypto::testing::LoadVectors;
using crypto::testing::Unhex;

TEST(Transport, IntermediateFramingMatchesVector) {
  auto v = LoadVectors("transport.json");
  Framing f;
  Bytes sent = f.header() + f.Frame(Unhex(v["payload"]));
  EXPECT_EQ(Hex(sent), v["intermediate"]["bytes_sent"]);

  // Received packets may arrive in any split; transport errors are 4-byte payloads.
  Bytes stream = f.Frame(Unhex(v["payload"]));
  // Appends the error packets to the same stream, so the reader must find each boundary from the
  // lengths alone.
  for (const auto& e : v["transport_errors"]) stream += f.Frame(Unhex(e["packet"]));
  Framing in;
  std::vector<Bytes> got;
  for (char c : stream) {
    in.Feed(&c, 1);
    // Next returns one packet per call, so it is drained until it reports nullopt; an incomplete
    // packet is not an error.
    while (true) {
      auto next = in.Next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      got.push_back(**next);
    }
  }
  // One payload and three transport errors.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Hex(got[0]), v["payload"]);
  EXPECT_EQ(Hex(got[1]), v["transport_errors"][0]["packet"]);
}

TEST(Transport, RejectsImpossibleLengths) {
  // Read as little-endian these are 0, 3, 6, 4294967295 and 16842752. The first two are below 4,
  // and 6 is not a multiple of 4. The last is a multiple of 4, and only the 16777216 limit of
  // kMaxPacket refuses it.
  for (const char* prefix : {"00000000", "03000000", "06000000", "ffffffff", "00000101"}) {
    SCOPED_TRACE(prefix);
    Framing in;
    Bytes b = Unhex(prefix);
    in.Feed(b.data(), b.size());
    EXPECT_FALSE(in.Next().has_value());
  }
}

// A web server in Telegram's place (a captive portal, a proxy that wants HTTP) is named as such,
// plain or obfuscated, however the answer is split.
TEST(Transport, AnHttpAnswerIsNamed) {
  const std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://portal.example/\r\n\r\n";
  auto obfuscated = Framing::Obfuscated(Bytes(64, '\x01'), "");
  ASSERT_TRUE(obfuscated.has_value()) << obfuscated.error().text;
  Framing plain;
  for (Framing* in : {&plain, &*obfuscated}) {
    // Two bytes are too few to recognise the answer or to read a length, so Next must ask for more
    // instead of failing.
    in->Feed(answer.data(), 2);
    auto early = in->Next();
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(early->has_value());
    in->Feed(answer.data() + 2, answer.size() - 2);
    auto next = in->Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text,
              "transport: the server answered with HTTP: a captive portal or a proxy in the way? see TG_PROXY");
  }
}

TEST(Transport, ObfuscatedStreamMatchesVector) {
  auto v = LoadVectors("transport.json")["obfuscated_no_secret"];
  auto f = Framing::Obfuscated(Unhex(v["random_init"]), "");
  ASSERT_TRUE(f.has_value()) << f.error().text;
  EXPECT_EQ(Hex(f->header()), v["header_sent"]);
  Bytes plain = Unhex(v["first_packet_plain"]);
  // The vector's plain packet starts with its 4-byte length, which Frame writes itself, so it is
  // cut off here. This has to be the first Frame call on f, because the cipher's position moves on
  // with each one.
  EXPECT_EQ(Hex(f->Frame(plain.substr(4))), v["first_packet_sent"]);

  Bytes reply = Unhex(v["server_reply_received"]);
  f->Feed(reply.data(), reply.size());
  auto packet = f->Next();
  ASSERT_TRUE(packet.has_value() && packet->has_value());
  EXPECT_EQ(Hex(**packet), Hex(Unhex(v["server_reply_plain"]).substr(4)));
}

TEST(Transport, ObfuscationKeysWithSecret) {
  auto v = LoadVectors("transport.json")["obfuscated_with_secret"];
  // Both spellings of the secret must give the same keys, so the prefix byte must not enter the
  // derivation.
  for (const char* secretKey : {"secret", "secret_with_dd_prefix"}) {
    SCOPED_TRACE(secretKey);
    auto k = DeriveObfuscationKeys(Unhex(v["init_with_tag"]), Unhex(v[secretKey]));
    ASSERT_TRUE(k.has_value()) << k.error().text;
    EXPECT_EQ(Hex(k->encryptKey), v["encrypt_key"]);
    EXPECT_EQ(Hex(k->encryptIv), v["encrypt_iv"]);
    EXPECT_EQ(Hex(k->decryptKey), v["decrypt_key"]);
    EXPECT_EQ(Hex(k->decryptIv), v["decrypt_iv"]);
  }
  // A 5-byte secret is refused.
  EXPECT_FALSE(DeriveObfuscationKeys(Unhex(v["init_with_tag"]), Bytes(5, 'x')).has_value());
}

TEST(Transport, RandomInitAvoidsForbiddenPatterns) {
  // The first draws hit each forbidden pattern; the generator must skip them all.
  std::vector<Bytes> draws;
  // Builds a 64-byte draw: the two 4-byte groups under test, then 56 filler bytes.
  auto with = [](const char* hex4, const char* hex4b) {
    Bytes b = Unhex(std::string(hex4) + hex4b) + Bytes(56, '\x01');
    return b;
  };
  draws.push_back(with("ef010203", "01010101"));
  for (const char* bad : {"48454144", "504f5354", "47455420", "4f505449", "16030102", "dddddddd", "eeeeeeee"}) {
    draws.push_back(with(bad, "01010101"));
  }
  // Here the first group is acceptable, and the zero second group alone must cause the refusal.
  draws.push_back(with("01020304", "00000000"));
  Bytes good = with("01020304", "05060708");
  draws.push_back(good);
  size_t i = 0;
  // The generator takes its bytes from this callback, so the test decides what each draw holds.
  Bytes init = RandomObfuscationInit([&](size_t) { return draws[i++]; });
  EXPECT_EQ(init, good);
  // All 10 draws were used, so none of the 9 bad ones was accepted and the generator stopped at
  // the good one.
  EXPECT_EQ(i, draws.size());
}

}  // namespace
}  // namespace qp::mtproto

namespace qp::mtproto {
namespace {

// MTProxy headers (tag, DC id, keys hashed with the secret's key) against proxy.json, written
// by proxy_vectors.py from the protocol description.
TEST(Transport, MtproxyHeadersMatchVectors) {
  auto v = crypto::testing::LoadVectors("proxy.json");
  for (const auto& c : v["obfuscated"]) {
    SCOPED_TRACE(c["secret"].get<std::string>());
    Bytes secret = Unhex(c["secret"]);
    ObfuscationParams params;
    // A secret of 16 bytes is the key itself and goes without padding. Any other length here has
    // one leading byte, skipped to reach the 16-byte key, and turns padding on.
    params.padded = secret.size() != 16;
    Bytes key = secret.size() == 16 ? secret : secret.substr(1, 16);
    params.secret = key;
    params.dcId = static_cast<int16_t>(c["dc_id"].get<int>());
    Bytes init = Unhex(c["random_init"]);
    auto keys = DeriveObfuscationKeys(Unhex(c["init_with_tag"]), key);
    ASSERT_TRUE(keys);
    EXPECT_EQ(Hex(keys->encryptKey), c["encrypt_key"]);
    EXPECT_EQ(Hex(keys->decryptKey), c["decrypt_key"]);
    EXPECT_EQ(Hex(keys->decryptIv), c["decrypt_iv"]);
    auto f = Framing::Obfuscated(init, params);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(Hex(f->header()), c["header_sent"]);
    // Padded frames have a random length and random trailing bytes, so only unpadded ones can be
    // compared with a fixed vector.
    if (!params.padded) {
      EXPECT_EQ(Hex(f->Frame(Unhex(c["first_payload"]))), c["first_frame_sent"]);
    }
    Bytes reply = Unhex(c["reply_received"]);
    f->Feed(reply.data(), reply.size());
    auto packet = f->Next();
    ASSERT_TRUE(packet && *packet);
    EXPECT_EQ(Hex(**packet), Hex(Unhex(c["reply_plain"]).substr(4)));
  }
}

}  // namespace
}  // namespace qp::mtproto
