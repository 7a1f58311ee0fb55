/*
 * Checks the four-byte form of a code in both directions, the refusal of other lengths, and that a
 * wrapped Error keeps its kind and code.
 */
#include "wire/transport_error.h"

#include <gtest/gtest.h>

namespace qp::wire {
namespace {

TEST(WireTransportError, KnownAnswersBothWays) {
  struct Case {
    int32_t code;
    // Low byte first: -404 is 0xfffffe6c in two's complement, so 6c fe ff ff.
    Bytes wire;
  } cases[] = {
      {-404, Bytes("\x6c\xfe\xff\xff", 4)},
      {-429, Bytes("\x53\xfe\xff\xff", 4)},
      {-444, Bytes("\x44\xfe\xff\xff", 4)},
      {1, Bytes("\x01\x00\x00\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EncodeTransportError(c.code), c.wire);
    EXPECT_EQ(DecodeTransportError(c.wire), c.code);
  }
}

TEST(WireTransportError, OnlyAFourBytePacketIsOne) {
  // 8 and 24 show that a multiple of four is not enough.
  for (size_t n : {0u, 3u, 5u, 8u, 24u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(DecodeTransportError(Bytes(n, '\xff')), std::nullopt);
  }
}

TEST(WireTransportError, ErrorKeepsItsKindAndCodeThroughWrapping) {
  Error e = Wrap("key exchange", TransportError(-404));
  EXPECT_EQ(e.text, "key exchange: transport error -404");
  EXPECT_TRUE(e.Is(ErrorKind::kTransport));
  EXPECT_EQ(e.transportCode, -404);
}

}  // namespace
}  // namespace qp::wire
