/*
 * Checks BigNum's conversions, arithmetic, copying and primality test against values worked out by
 * hand. Numbers enter as hex through N and leave through ToBytes and Hex, so most checks also rely
 * on the big-endian conversion and its minimal form, which the first test pins down. No expected
 * value depends on which backend is linked.
 */
#include "crypto/bignum.h"

#include <gtest/gtest.h>

#include "crypto/internal.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

BigNum N(const char* hex) { return BigNum::FromBytes(Unhex(hex)); }

TEST(BigNum, BytesInAndOut) {
  EXPECT_EQ(Hex(BigNum().ToBytes()), "");
  EXPECT_EQ(Hex(BigNum::FromBytes("").ToBytes()), "");
  // Leading zero bytes carry no value, so an all-zero input becomes zero, whose minimal form is
  // empty.
  EXPECT_EQ(Hex(N("000000").ToBytes()), "");
  EXPECT_EQ(Hex(N("0001ff").ToBytes()), "01ff");
  EXPECT_EQ(Hex(N("01ff").ToBytes(4)), "000001ff");
  EXPECT_EQ(Hex(BigNum().ToBytes(2)), "0000");
  // 64-bit values whole (unsigned long is 32 bits on Windows).
  EXPECT_EQ(Hex(BigNum(0x0123456789abcdefULL).ToBytes()), "0123456789abcdef");
  EXPECT_EQ(Hex(BigNum(uint64_t{0}).ToBytes()), "");
  // 70 = 8 * 8 + 6, so the result is the byte 0x40 followed by eight zero bytes.
  EXPECT_EQ(Hex(BigNum::PowerOfTwo(70).ToBytes()), "400000000000000000");
  // 0x0100 is 256, which needs nine bits: the leading zeros of the top byte do not count.
  EXPECT_EQ(N("0100").Bits(), 9);
  EXPECT_EQ(BigNum().Bits(), 0);
  EXPECT_TRUE(BigNum().IsZero());
  EXPECT_TRUE(N("03").IsOdd());
  EXPECT_FALSE(N("0102").IsOdd());
}

TEST(BigNum, Arithmetic) {
  // a is 2^80 - 1 and b is 2^32, both too wide for 32 bits, so carries and borrows must cross word
  // boundaries.
  const BigNum a = N("ffffffffffffffffffff"), b = N("0100000000"), m = N("0b");
  EXPECT_EQ(Hex((a + b).ToBytes()), "01000000000000ffffffff");
  EXPECT_EQ(Hex((a - b).ToBytes()), "fffffffffffeffffffff");
  EXPECT_EQ(Hex((b * b).ToBytes()), "010000000000000000");
  EXPECT_EQ(Hex((a >> 72).ToBytes()), "ff");
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(N("00ff") == N("ff"));
  // 2^10 is 1 mod 11, so 2^80 - 1 leaves 0; 2^3 is 1 mod 7, so 2^80 leaves 4 and a leaves 3.
  EXPECT_EQ(a.Mod(11), 0u);
  EXPECT_EQ(a.Mod(7), 3u);
  EXPECT_EQ(N("1000000001").Mod(7), 0x1000000001ULL % 7);
  // Modular results lie in [0, m), a - b wrapping around included.
  EXPECT_EQ(Hex(BigNum::ModSub(N("02"), N("05"), m).ToBytes()), "08");
  // 10 + 5 = 15, less 11 is 4; below, 10 * 10 = 100 = 9 * 11 + 1.
  EXPECT_EQ(Hex(BigNum::ModAdd(N("0a"), N("05"), m).ToBytes()), "04");
  EXPECT_EQ(Hex(BigNum::ModMul(N("0a"), N("0a"), m).ToBytes()), "01");
  EXPECT_EQ(Hex(BigNum::ModExp(N("03"), N("05"), N("0d")).ToBytes()), "09");   // 243 mod 13
  EXPECT_EQ(Hex(BigNum::ModExp(N("03"), N("05"), N("10")).ToBytes()), "03");   // even modulus
  // A zero exponent gives 1.
  EXPECT_EQ(Hex(BigNum::ModExp(N("03"), BigNum(), N("0d")).ToBytes()), "01");
}

TEST(BigNum, CopiesAndMoves) {
  BigNum a = N("1234"), b = a, c;
  c = a;
  BigNum d = std::move(a);
  a = c;  // assigning to a moved-from number
  // All three must hold the value independently: d took it from a, and reassigning a must not
  // disturb d.
  EXPECT_EQ(Hex(a.ToBytes()), "1234");
  EXPECT_EQ(Hex(b.ToBytes()), "1234");
  EXPECT_EQ(Hex(d.ToBytes()), "1234");
}

TEST(BigNum, Primes) {
  EXPECT_TRUE(N("0b").IsProbablePrime());
  EXPECT_FALSE(N("0f").IsProbablePrime());
  EXPECT_TRUE(N("ffffffffffffffc5").IsProbablePrime());  // the largest 64-bit prime
  // Two below that prime and also odd, but divisible by 3.
  EXPECT_FALSE(N("ffffffffffffffc3").IsProbablePrime());
}

}  // namespace
}  // namespace qp::crypto
