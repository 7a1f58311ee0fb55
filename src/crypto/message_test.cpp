#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

TEST(Message, VectorsBothDirections) {
  auto v = LoadVectors("mtproto2_message.json");
  const Bytes authKey = Unhex(v["auth_key"]);
  ASSERT_EQ(v["cases"].size(), 4u);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const int x = c["x"];
    const Bytes plaintext = Unhex(c["plaintext"]);
    const Bytes msgKey = MessageKey(authKey, plaintext, x);
    EXPECT_EQ(Hex(msgKey), c["msg_key"].get<std::string>());
    MessageKeys keys = DeriveMessageKeys(authKey, msgKey, x);
    EXPECT_EQ(Hex(keys.key), c["aes_key"].get<std::string>());
    EXPECT_EQ(Hex(keys.iv), c["aes_iv"].get<std::string>());
    EXPECT_EQ(Hex(EncryptMessage(authKey, plaintext, x)), c["packet"].get<std::string>());

    auto decrypted = DecryptMessage(authKey, Unhex(c["packet"]), x);
    ASSERT_TRUE(decrypted) << decrypted.error().text;
    EXPECT_EQ(*decrypted, plaintext);
    EXPECT_FALSE(DecryptMessage(authKey, Unhex(c["packet"]), 8 - x));  // other direction

    // wire::DecodeInnerMessage reads the fields (wire/envelope_test).
  }
}

// Each reject packet breaks one check. DecryptMessage owns the packet-level ones (auth_key_id,
// msg_key, length field); wire::DecodeInnerMessage the padding size (wire/envelope_test reads
// these plaintexts). The session id and the msg_id parity belong to the session layer, which
// compares them with its own state: here the packets decrypt to the plaintexts given.
TEST(Message, RejectCases) {
  auto v = LoadVectors("mtproto2_message.json");
  const Bytes authKey = Unhex(v["auth_key"]);
  enum Layer { kDecrypt, kParse, kSession };
  const std::map<std::string, Layer> owner = {
      {"ciphertext_bit_flipped", kDecrypt}, {"unknown_auth_key_id", kDecrypt},
      {"length_beyond_plaintext", kDecrypt}, {"length_not_multiple_of_4", kDecrypt},
      {"padding_below_12", kParse},          {"padding_above_1024", kParse},
      {"wrong_session_id", kSession},        {"even_server_msg_id", kSession},
  };
  ASSERT_EQ(v["reject_cases"].size(), owner.size());
  for (const auto& c : v["reject_cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    ASSERT_TRUE(owner.count(name));
    auto decrypted = DecryptMessage(authKey, Unhex(c["packet"]), 8);
    if (owner.at(name) == kDecrypt) {
      ASSERT_FALSE(decrypted);
      EXPECT_EQ(decrypted.error().text, "invalid encrypted message");  // one text for all
      continue;
    }
    ASSERT_TRUE(decrypted) << decrypted.error().text;
    EXPECT_EQ(Hex(*decrypted), c["plaintext"].get<std::string>());
  }
}

TEST(Message, MalformedPackets) {
  auto v = LoadVectors("mtproto2_message.json");
  const Bytes authKey = Unhex(v["auth_key"]);
  const Bytes good = Unhex(v["cases"][2]["packet"]);
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"empty", ""},
      {"transport error", Unhex("6cfeffff")},
      {"header only", good.substr(0, 24)},
      {"one block", good.substr(0, 40)},
      {"not a multiple of 16", good.substr(0, good.size() - 4)},
      {"last block cut", good.substr(0, good.size() - 16)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecryptMessage(authKey, c.packet, 8)) << c.name;
  EXPECT_FALSE(DecryptMessage(authKey.substr(1), good, 8));
  EXPECT_EQ(EncryptMessage(authKey, Bytes(20, 'x'), 0), "");
}

}  // namespace
}  // namespace qp::crypto
