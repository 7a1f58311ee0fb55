/*
 * Checks AES-IGE and AES-256-CTR against known answers loaded from JSON vectors, comparing hex
 * text so that a mismatch prints readably. The IGE tests pass whole buffers to stateless calls and
 * unwrap each result only after an ASSERT. The CTR test drives stateful streams instead, so its
 * Apply calls must follow the order of the bytes sent.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

// Where the processor has AES instructions they carry AesIge*; the vectors are checked on
// the backend's path too, which the other machines take.
TEST(AesIge, VectorsBothDirections) {
  auto v = LoadVectors("aes_ige.json");
  // A floor on the count, since an empty or shortened list would let the loop pass while checking
  // little.
  ASSERT_GE(v["cases"].size(), 8u);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes key = Unhex(c["key"]), iv = Unhex(c["iv"]);
    Bytes plain = Unhex(c["plaintext"]), cipher = Unhex(c["ciphertext"]);
    ASSERT_EQ(key.size() * 8, c["key_bits"].get<size_t>());
    auto enc = AesIgeEncrypt(plain, key, iv);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Hex(*enc), Hex(cipher));
    auto dec = AesIgeDecrypt(cipher, key, iv);
    ASSERT_TRUE(dec);
    EXPECT_EQ(Hex(*dec), Hex(plain));
    for (bool encrypt : {true, false}) {
      auto viaLibrary = internal::AesIgeWithLibrary(encrypt ? plain : cipher, key, iv, encrypt);
      ASSERT_TRUE(viaLibrary);
      EXPECT_EQ(Hex(*viaLibrary), Hex(encrypt ? cipher : plain));
    }
  }
}

// Each case breaks exactly one argument, so a refusal can come only from that one: 17 % 16 leaves
// 1, and 24 bytes is a valid AES key size that this IGE code still refuses.
TEST(AesIge, RejectsBadArguments) {
  const Bytes key32(32, 'k'), iv(32, 'i');
  struct Case {
    const char* name;
    Bytes data, key, iv;
  } cases[] = {
      {"data not a multiple of 16", Bytes(17, 'd'), key32, iv},
      {"key of 24 bytes", Bytes(16, 'd'), Bytes(24, 'k'), iv},
      {"iv of 16 bytes", Bytes(16, 'd'), key32, Bytes(16, 'i')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(AesIgeEncrypt(c.data, c.key, c.iv));
    EXPECT_FALSE(AesIgeDecrypt(c.data, c.key, c.iv));
  }
  // Zero is a multiple of 16, so empty data is accepted and no block is processed.
  auto empty = AesIgeEncrypt("", key32, iv);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// The obfuscated transport's AES-256-CTR streams: the 64-byte header and the first packets,
// each stream keeping its position across calls.
TEST(AesCtr, ObfuscationKeystreams) {
  auto v = LoadVectors("transport.json");
  for (const char* name : {"obfuscated_no_secret", "obfuscated_with_secret"}) {
    SCOPED_TRACE(name);
    const auto& c = v[name];
    Bytes init = Unhex(c["init_with_tag"]);
    AesCtr enc(Unhex(c["encrypt_key"]), Unhex(c["encrypt_iv"]));
    Bytes encrypted = init;
    // The whole header goes through the cipher although only its bytes from 56 on are sent
    // encrypted; this leaves the keystream at byte 64, where the first packet must start.
    enc.Apply(encrypted.data(), encrypted.size());
    EXPECT_EQ(Hex(init.substr(0, 56) + encrypted.substr(56)), c["header_sent"].get<std::string>());
    if (!c.contains("first_packet_plain")) continue;

    Bytes packet = Unhex(c["first_packet_plain"]);
    // Five bytes stop inside a block, at stream offset 69, so the second call must use up the rest
    // of that block's keystream.
    enc.Apply(packet.data(), 5);  // in two pieces: the stream position carries over
    enc.Apply(packet.data() + 5, packet.size() - 5);
    EXPECT_EQ(Hex(packet), c["first_packet_sent"].get<std::string>());

    AesCtr dec(Unhex(c["decrypt_key"]), Unhex(c["decrypt_iv"]));
    // The moved-to object must carry the key and counter, and both objects are destroyed at the
    // end of the iteration.
    AesCtr moved = std::move(dec);
    Bytes reply = Unhex(c["server_reply_received"]);
    moved.Apply(reply.data(), reply.size());
    EXPECT_EQ(Hex(reply), c["server_reply_plain"].get<std::string>());
  }
}

}  // namespace
}  // namespace qp::crypto
