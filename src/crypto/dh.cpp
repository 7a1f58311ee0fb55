// Big-number helpers and the Diffie-Hellman parameter checks.
#include <map>
#include <mutex>

#include "common/hex.h"
#include "crypto/crypto.h"
#include "crypto/bignum.h"
#include "crypto/internal.h"

namespace qp::crypto {

using namespace internal;

namespace {

// The 2048-bit safe prime Telegram serves (with g = 3); known to be a safe prime.
constexpr char kKnownPrimeHex[] =
    "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
    "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
    "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
    "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
    "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
    "6f4fadf034b10403119cd8e3b92fcc5b";

// Decoded on the first call and kept for the life of the process. The dereference relies on the
// constant being valid hex.
const Bytes& KnownPrime() {
  static const Bytes prime = *HexDecode(kKnownPrimeHex);
  return prime;
}

// Results of the expensive primality test, so each prime a server offers is tested once.
bool IsSafePrimeCached(BytesView p) {
  static std::mutex mu;
  static std::map<Bytes, bool, std::less<>> cache;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The transparent std::less<> lets the view be looked up without copying it into a Bytes key.
    if (auto it = cache.find(p); it != cache.end()) return it->second;
  }
  // The test runs with the lock released, so a slow prime does not hold up other lookups. Two
  // threads that miss on the same p may both test it; emplace then keeps the entry that is already
  // there.
  bool safe = internal::IsSafePrime(p);
  std::lock_guard<std::mutex> lock(mu);
  // Bounds the memory that offered primes can take: at 16 entries the whole cache is dropped, and
  // a dropped prime is simply tested again.
  if (cache.size() >= 16) cache.clear();
  cache.emplace(Bytes(p), safe);
  return safe;
}

}  // namespace

bool internal::IsSafePrime(BytesView p) {
  BigNum n = BigNum::FromBytes(p);
  // For an odd n the shift gives (n-1)/2: 23 gives 11, both prime, so 23 passes; 13 gives 6 and
  // fails.
  return n.IsProbablePrime() && (n >> 1).IsProbablePrime();
}

Bytes ModPow(BytesView base, BytesView exp, BytesView mod) {
  BigNum m = BigNum::FromBytes(mod);
  // Reduction by zero is undefined, so a zero or empty modulus yields empty bytes, which callers
  // can tell from a number.
  if (m.IsZero()) return Bytes();
  return BigNum::ModExp(BigNum::FromBytes(base), BigNum::FromBytes(exp), m).ToBytes();
}

int CompareBig(BytesView a, BytesView b) {
  a = StripZeros(a);
  b = StripZeros(b);
  // With leading zeros gone the longer number is the larger, and only equal lengths need a byte
  // comparison.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);  // std::char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Pads on the left to width bytes. A number that does not fit comes back whole, without its
// leading zeros, so the result can be longer than width.
Bytes PadBig(BytesView n, size_t width) {
  n = StripZeros(n);
  if (n.size() >= width) return Bytes(n);
  Bytes out(width - n.size(), '\0');
  out.append(n);
  return out;
}

Status CheckDhParams(BytesView p, int32_t g) {
  BigNum prime = BigNum::FromBytes(p);
  if (prime.Bits() != 2048) return Error("dh: prime is not a 2048-bit number");
  if (g < 2 || g > 7) return Error("dh: g is not between 2 and 7");
  auto mod = [&](uint32_t w) { return prime.Mod(w); };
  bool generates = false;
  // Each case tests that g is a square modulo p, which for a safe prime puts it in the subgroup of
  // order (p-1)/2. With p = 23 and g = 2, 23 mod 8 is 7, and indeed 5 * 5 = 25 = 2 mod 23. 4 is a
  // square whatever p is.
  switch (g) {
    case 2: generates = mod(8) == 7; break;
    case 3: generates = mod(3) == 2; break;
    case 4: generates = true; break;
    case 5: generates = mod(5) == 1 || mod(5) == 4; break;
    case 6: generates = mod(24) == 19 || mod(24) == 23; break;
    case 7: generates = mod(7) == 3 || mod(7) == 5 || mod(7) == 6; break;
  }
  if (!generates) return Error("dh: g does not generate the subgroup of the prime");
  // Comes last because it is the costly step. Stripping the zeros gives one cache key to a prime
  // however it was padded.
  if (CompareBig(p, KnownPrime()) != 0 && !IsSafePrimeCached(StripZeros(p)))
    return Error("dh: prime is not a safe prime");
  return Status::Ok();
}

Status CheckDhValue(BytesView x, BytesView p) {
  BigNum v = BigNum::FromBytes(x), prime = BigNum::FromBytes(p), one(1);
  if (v <= one || prime < one || v >= prime - one) return Error("dh: value out of range");
  // The accepted range is 2^1984 to p - 2^1984, both ends included. The exponent is fixed for a
  // 2048-bit p, a size this function leaves to CheckDhParams.
  BigNum bound = BigNum::PowerOfTwo(2048 - 64);
  if (v < bound || prime < bound || v > prime - bound) return Error("dh: value out of range");
  return Status::Ok();
}

}  // namespace qp::crypto
