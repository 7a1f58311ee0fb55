// The inner and the unencrypted message, each written and read here for the client, the
// sandbox and the test client: known answers from the message vectors both ways, and the
// faults each reader refuses.
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include <map>

#include "common/hex.h"
#include "vectors.h"

namespace qp::wire {
namespace {

using qp::testing::LoadVectors;

// Malformed hex becomes empty bytes, so it shows up as a failed decode or comparison in the test
// that uses it.
Bytes Unhex(const std::string& hex) { return HexDecode(hex).value_or(Bytes{}); }

// The vectors keep salt and session id as the hex of their wire bytes, lowest first: 1 becomes
// 0100000000000000.
std::string LeHex(int64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return HexEncode(b);
}

TEST(WireInnerMessage, VectorsBothWays) {
  auto v = LoadVectors("mtproto2_message.json");
  // Without the exact count, a file with an empty case list would pass with nothing checked.
  ASSERT_EQ(v["cases"].size(), 4u);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Kept in a named variable because m->body points into it and is read until the end of the
    // loop body.
    const Bytes plaintext = Unhex(c["plaintext"]);
    auto m = DecodeInnerMessage(plaintext);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(LeHex(m->salt), c["salt"].get<std::string>());
    EXPECT_EQ(LeHex(m->sessionId), c["session_id"].get<std::string>());
    EXPECT_EQ(m->msgId, c["msg_id"].get<int64_t>());
    EXPECT_EQ(m->seqNo, c["seq_no"].get<int32_t>());
    EXPECT_EQ(HexEncode(m->body), c["body"].get<std::string>());
    // Two hex digits stand for one byte. The decoder keeps only the size of the padding, so the
    // re-encoding below takes the padding bytes from the vector.
    EXPECT_EQ(m->padding * 2, c["padding"].get<std::string>().size());

    EXPECT_EQ(HexEncode(EncodeInnerMessage(m->salt, m->sessionId, m->msgId, m->seqNo, m->body,
                                           Unhex(c["padding"]))),
              c["plaintext"].get<std::string>());
  }
}

// The reject cases whose packets decrypt: the padding ones fail here, the session ones (wrong
// session id, even msg_id) pass here with their fields intact for the receiver to compare.
TEST(WireInnerMessage, RejectCasesThatDecrypt) {
  auto v = LoadVectors("mtproto2_message.json");
  // The value says whether DecodeInnerMessage accepts the plaintext.
  const std::map<std::string, bool> decodes = {
      {"padding_below_12", false}, {"padding_above_1024", false},
      {"wrong_session_id", true},  {"even_server_msg_id", true},
  };
  for (const auto& c : v["reject_cases"]) {
    const std::string name = c["name"];
    if (!decodes.count(name)) continue;  // refused by crypto::DecryptMessage already
    SCOPED_TRACE(name);
    // The plaintext is a temporary that is gone after this line, so the checks below may read the
    // integer fields but not m->body.
    auto m = DecodeInnerMessage(Unhex(c["plaintext"]));
    // ASSERT stops on a mismatch, so the branches below, both for names mapped to true,
    // dereference a decoded message.
    ASSERT_EQ(m.has_value(), decodes.at(name));
    if (name == "wrong_session_id") {
      EXPECT_NE(LeHex(m->sessionId), "eec27e6cf177a930");
    } else if (name == "even_server_msg_id") {
      EXPECT_EQ(m->msgId % 2, 0);
    }
  }
}

TEST(WireInnerMessage, Faults) {
  // 32 bytes of header, 4 of body and the minimum padding of 12: 48 bytes, the base for the length
  // cases.
  Bytes good = EncodeInnerMessage(1, 2, 3, 4, "abcd", Bytes(12, 'p'));
  auto lengthAt = [&](int32_t len) {
    Bytes b = good;
    // The length field starts at 28, after three 8-byte fields and the 4-byte seqNo. The unsigned
    // cast writes -4 as fc ff ff ff.
    for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<char>(static_cast<uint32_t>(len) >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes plaintext;
    // A length of 64 would need 96 bytes where the plaintext has 48. The padding cases sit on the
    // edges of the range: 11 and 1025 are refused, 1024 still decodes, and the good message covers
    // 12.
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"good", good, nullptr},
      {"shorter than the header", Bytes(31, '\0'), "message shorter than its header"},
      {"negative length", lengthAt(-4), "message length field out of range"},
      {"length not a multiple of 4", lengthAt(2), "message length field out of range"},
      {"length beyond the plaintext", lengthAt(64), "message length field out of range"},
      {"padding 11", EncodeInnerMessage(1, 2, 3, 4, "abcd", Bytes(11, 'p')), "message padding out of range"},
      {"padding 1024", EncodeInnerMessage(1, 2, 3, 4, "abcd", Bytes(1024, 'p')), nullptr},
      {"padding 1025", EncodeInnerMessage(1, 2, 3, 4, "abcd", Bytes(1025, 'p')), "message padding out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeInnerMessage(c.plaintext);
    if (!c.error) {
      ASSERT_TRUE(m) << m.error().text;
      EXPECT_EQ(m->body, "abcd");
      EXPECT_EQ(m->seqNo, 4);
      // A case that decodes has no error to compare, so the failure checks below are skipped.
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.error);
  }
}

TEST(WirePlainMessage, KnownAnswerAndFaults) {
  Bytes m = EncodePlainMessage(0x0123456789abcdefLL, "abcd");
  // Eight zero bytes, the msg_id lowest byte first, the length 4 as 04000000, then the body.
  EXPECT_EQ(HexEncode(m), "0000000000000000efcdab896745230104000000" + HexEncode("abcd"));
  auto plain = DecodePlainMessage(m);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->msgId, 0x0123456789abcdefLL);
  EXPECT_EQ(plain->body, "abcd");

  Bytes keyed = m;
  // Only the first field changes, from 0 to 1. The length still matches, so the refusal can come
  // only from the key id.
  keyed[0] = 1;
  struct Case {
    const char* name;
    Bytes packet;
    // The 24-byte packet is cut to 19, one short of the 20-byte header, and to 22, which leaves 2
    // bytes where the field says 4; the extra byte leaves 5.
    const char* error;
  } cases[] = {
      {"short", m.substr(0, 19), "short unencrypted message"},
      {"cut body", m.substr(0, 22), "unencrypted message length mismatch"},
      {"extra byte", m + "x", "unencrypted message length mismatch"},
      {"with a key id", keyed, "expected an unencrypted message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodePlainMessage(c.packet);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
  }
}

}  // namespace
}  // namespace qp::wire
