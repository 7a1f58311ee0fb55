// Non-negative integers of any size, on the backend's big-number library. The arithmetic the
// key exchange, the Diffie-Hellman checks and SRP need, and nothing else. Values are wiped
// when destroyed (they hold secret exponents).
#pragma once

#include <compare>
#include <cstdint>

#include "common/bytes.h"

namespace qp::crypto {

class BigNum {
 public:
  BigNum();  // zero
  explicit BigNum(uint64_t value);
  static BigNum FromBytes(BytesView bigEndian);
  static BigNum PowerOfTwo(int exponent);
  ~BigNum();
  BigNum(const BigNum& other);
  BigNum& operator=(const BigNum& other);
  BigNum(BigNum&& other) noexcept;
  BigNum& operator=(BigNum&& other) noexcept;

  Bytes ToBytes() const;              // minimal big-endian, "" for zero
  Bytes ToBytes(size_t width) const;  // left-padded with zeros; the number must fit
  int Bits() const;                   // 0 for zero
  bool IsZero() const;
  bool IsOdd() const;
  uint32_t Mod(uint32_t divisor) const;  // divisor > 0
  // Probabilistic primality test with the library's default rounds. Slow for 2048 bits.
  bool IsProbablePrime() const;

  friend BigNum operator+(const BigNum& a, const BigNum& b);
  friend BigNum operator-(const BigNum& a, const BigNum& b);  // requires a >= b
  friend BigNum operator*(const BigNum& a, const BigNum& b);
  friend BigNum operator>>(const BigNum& a, int bits);
  friend std::strong_ordering operator<=>(const BigNum& a, const BigNum& b);
  friend bool operator==(const BigNum& a, const BigNum& b) { return (a <=> b) == 0; }

  // Results in [0, mod); mod > 0. ModExp treats the exponent as secret: on OpenSSL with an odd
  // modulus it runs in constant time; libgcrypt guards its table lookups.
  static BigNum ModAdd(const BigNum& a, const BigNum& b, const BigNum& mod);
  static BigNum ModSub(const BigNum& a, const BigNum& b, const BigNum& mod);
  static BigNum ModMul(const BigNum& a, const BigNum& b, const BigNum& mod);
  static BigNum ModExp(const BigNum& base, const BigNum& exp, const BigNum& mod);

 private:
  struct Adopt {};
  BigNum(Adopt, void* raw) : v_(raw) {}  // takes ownership
  void* v_;  // the library's number (BIGNUM* or gcry_mpi_t)
};

}  // namespace qp::crypto
