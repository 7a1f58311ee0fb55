/*
 * Pins the integer helpers to literal bytes in both directions, and the big-endian form to its
 * shortest length.
 */
#include "wire/endian.h"

#include <gtest/gtest.h>

namespace qp::wire {
namespace {

TEST(WireEndian, IntegersKnownAnswersBothWays) {
  struct Case {
    uint32_t u32;
    // The length is given explicitly because a literal with zero bytes would otherwise end at the
    // first one.
    Bytes le;
  } ints[] = {
      {0, Bytes("\x00\x00\x00\x00", 4)},
      {0x1cb5c415, Bytes("\x15\xc4\xb5\x1c", 4)},
      {0xfffffe6c, Bytes("\x6c\xfe\xff\xff", 4)},
  };
  for (const Case& c : ints) {
    SCOPED_TRACE(c.u32);
    EXPECT_EQ(Le32(c.u32), c.le);
    EXPECT_EQ(ReadUInt(c.le.data()), c.u32);
    // The two bytes in front put the value at offset 2, so a reader that ignored `pos` would fail.
    EXPECT_EQ(ReadLe32("ab" + c.le, 2), c.u32);
  }
  struct LongCase {
    int64_t v;
    Bytes le;
  } longs[] = {
      {1, Bytes("\x01\x00\x00\x00\x00\x00\x00\x00", 8)},
      {-2, Bytes("\xfe\xff\xff\xff\xff\xff\xff\xff", 8)},
      {0x0123456789abcdef, Bytes("\xef\xcd\xab\x89\x67\x45\x23\x01", 8)},
  };
  for (const LongCase& c : longs) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Le64(c.v), c.le);
    Bytes put;
    PutLong(put, c.v);
    EXPECT_EQ(put, c.le);
    EXPECT_EQ(ReadLong(c.le.data()), c.v);
    EXPECT_EQ(ReadLe64("x" + c.le, 1), c.v);
  }
  Bytes i;
  // -444 is 0xfffffe44 in two's complement, hence 44 fe ff ff.
  PutInt(i, -444);
  EXPECT_EQ(i, Bytes("\x44\xfe\xff\xff", 4));
}

// Zero still takes one byte, while 2 takes one and not eight.
TEST(WireEndian, BigEndianIsMinimal) {
  struct Case {
    uint64_t v;
    Bytes be;
  } cases[] = {
      {0, Bytes(1, '\0')},
      {2, Bytes("\x02", 1)},
      {0x17ed48941a08f981, Bytes("\x17\xed\x48\x94\x1a\x08\xf9\x81", 8)},
      {0x494c553b, Bytes("\x49\x4c\x55\x3b", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(BigEndian(c.v), c.be);
  }
}

}  // namespace
}  // namespace qp::wire
