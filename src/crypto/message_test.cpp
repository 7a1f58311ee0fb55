#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

std::string LeHex(int64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return Hex(b);
}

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

    auto m = ParsePlainMessage(*decrypted);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(LeHex(m->salt), c["salt"].get<std::string>());
    EXPECT_EQ(LeHex(m->sessionId), c["session_id"].get<std::string>());
    EXPECT_EQ(m->msgId, c["msg_id"].get<int64_t>());
    EXPECT_EQ(m->seqNo, c["seq_no"].get<int32_t>());
    EXPECT_EQ(Hex(m->body), c["body"].get<std::string>());
    EXPECT_EQ(m->padding * 2, c["padding"].get<std::string>().size());
  }
}

// Each reject packet breaks one check. DecryptMessage owns the packet-level ones (auth_key_id,
// msg_key, length field); ParsePlainMessage the padding size. The session id and the msg_id
// parity belong to the session layer, which compares them with its own state: here the
// packets decrypt, and the fields it needs come out intact.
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
    auto m = ParsePlainMessage(*decrypted);
    EXPECT_EQ(m.has_value(), owner.at(name) == kSession);
    if (name == "wrong_session_id") {
      EXPECT_NE(LeHex(m->sessionId), "eec27e6cf177a930");
    } else if (name == "even_server_msg_id") {
      EXPECT_EQ(m->msgId % 2, 0);
    }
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
  EXPECT_FALSE(ParsePlainMessage(Bytes(31, '\0')));
}

}  // namespace
}  // namespace qp::crypto
