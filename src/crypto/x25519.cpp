// A key share that looks like an X25519 public key: a random u-coordinate of a point on
// Curve25519 (not its twist), as a browser's ClientHello carries. No private key goes with it;
// the fake TLS of an MTProxy never completes a real key agreement.
#include "crypto/bignum.h"
#include "crypto/crypto.h"

namespace qp::crypto {

Bytes X25519PublicKey() {
  const BigNum p = BigNum::PowerOfTwo(255) - BigNum(19);
  const BigNum a(486662);
  const BigNum half = (p - BigNum(1)) >> 1;
  while (true) {
    Bytes little = RandomBytes(32);
    little[31] = static_cast<char>(little[31] & 0x7f);
    Bytes big(little.rbegin(), little.rend());
    BigNum x = BigNum::FromBytes(big);
    if (x >= p || x.IsZero()) continue;
    // On the curve when x^3 + A x^2 + x is a square modulo p (Euler's criterion).
    BigNum x2 = BigNum::ModMul(x, x, p);
    BigNum rhs = BigNum::ModAdd(BigNum::ModMul(x2, BigNum::ModAdd(x, a, p), p), x, p);
    if (BigNum::ModExp(rhs, half, p) == BigNum(1)) return little;
  }
}

}  // namespace qp::crypto
