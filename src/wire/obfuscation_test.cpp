#include "wire/obfuscation.h"

#include <gtest/gtest.h>

namespace qp::wire {
namespace {

TEST(WireObfuscation, TagsBothWays) {
  struct Case {
    Bytes four;
    TransportTag tag;
  } cases[] = {
      {Bytes(4, '\xee'), TransportTag::kIntermediate},
      {Bytes(4, '\xdd'), TransportTag::kPadded},
      {Bytes(4, '\xef'), TransportTag::kAbridged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransportTagBytes(c.tag), c.four);
    EXPECT_EQ(ReadTransportTag(c.four), c.tag);
  }
  // A single differing last byte, or fewer than four bytes, is enough to read as kUnknown.
  for (const Bytes& other : {Bytes(4, '\0'), Bytes("\xee\xee\xee\xef", 4), Bytes(3, '\xee'), Bytes()}) {
    EXPECT_EQ(ReadTransportTag(other), TransportTag::kUnknown);
  }
  EXPECT_TRUE(TransportTagBytes(TransportTag::kUnknown).empty());
}

// What the connecting side writes, the accepting side reads: tag, DC id and both keystreams.
TEST(WireObfuscation, AcceptReadsWhatStartWrote) {
  const Bytes key(16, '\x5a');
  struct Case {
    const char* name;
    // The padded case puts a dd byte before the 16-byte key; proxyKey holds the key without it.
    Bytes secret;                          // as the connecting side has it
    std::optional<BytesView> proxyKey;     // as the accepting side has it
    bool padded;
    std::optional<int16_t> dcId;
    TransportTag want;
  } cases[] = {
      {"plain", Bytes(), std::nullopt, false, std::nullopt, TransportTag::kIntermediate},
      {"proxy", key, key, false, int16_t{2}, TransportTag::kIntermediate},
      {"padded proxy", "\xdd" + key, key, true, int16_t{-4}, TransportTag::kPadded},
  };
  Bytes init(64, '\0');
  // Gives 1, 8, 15 and so on, wrapping at 256 (i = 37 makes 260, stored as 4), so no two of the 64
  // bytes are equal.
  for (size_t i = 0; i < init.size(); ++i) init[i] = static_cast<char>(i * 7 + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = StartObfuscation(init, ObfuscationParams{c.secret, c.padded, c.dcId});
    ASSERT_TRUE(start) << start.error().text;
    ASSERT_EQ(start->header.size(), 64u);
    // The last 8 bytes are not compared, as the encrypted tag and DC id travel there.
    EXPECT_EQ(start->header.substr(0, 56), init.substr(0, 56));
    AcceptedObfuscation got = AcceptObfuscation(start->header, c.proxyKey);
    EXPECT_EQ(got.transport, c.want);
    if (c.dcId) {
      EXPECT_EQ(got.dcId, *c.dcId);
    }

    Bytes up = "request bytes";
    // Apply works in place, so the second call on the same buffer must restore the text.
    start->encrypt->Apply(up.data(), up.size());
    got.decrypt->Apply(up.data(), up.size());
    EXPECT_EQ(up, "request bytes");
    Bytes down = "answer bytes";
    got.encrypt->Apply(down.data(), down.size());
    start->decrypt->Apply(down.data(), down.size());
    EXPECT_EQ(down, "answer bytes");
  }
  // The wrong key reads no tag.
  auto start = StartObfuscation(init, ObfuscationParams{key, false, std::nullopt});
  ASSERT_TRUE(start);
  EXPECT_EQ(AcceptObfuscation(start->header, Bytes(16, '\x01')).transport, TransportTag::kUnknown);
}

}  // namespace
}  // namespace qp::wire
