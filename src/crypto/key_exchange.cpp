// Derivations of the authorization-key exchange and the factorisation of pq.
#include <numeric>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace qp::crypto {

using namespace internal;

namespace {

// The product of two 64-bit numbers needs up to 128 bits, so it is formed in the wider type before
// the reduction.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t PowMod(uint64_t b, uint64_t e, uint64_t m) {
  // 1 % m makes the result 0 for m = 1, even when e is 0. The loop then multiplies in the squares
  // that match the set bits of e: for e = 5, b and b^4.
  uint64_t r = 1 % m;
  b %= m;
  while (e) {
    if (e & 1) r = MulMod(r, b, m);
    b = MulMod(b, b, m);
    e >>= 1;
  }
  return r;
}

uint64_t AbsDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Pollard's rho with Brent's cycle detection for f(x) = x^2 + c. Returns a divisor of n,
// which is n itself when this c failed.
uint64_t Brent(uint64_t n, uint64_t c) {
  constexpr uint64_t kBatch = 128;
  constexpr uint64_t kMaxSteps = uint64_t{1} << 24;  // far beyond n^(1/4) for 64-bit n
  auto f = [&](uint64_t x) { return (MulMod(x, x, n) + c) % n; };
  uint64_t y = 2, x = 2, ys = 2, q = 1, g = 1;
  for (uint64_t r = 1; g == 1 && r <= kMaxSteps; r <<= 1) {
    // x stays fixed for the round while y moves r steps untested and then up to r more that are
    // compared with x. Doubling r eventually covers any cycle length within the step limit.
    x = y;
    for (uint64_t i = 0; i < r; ++i) y = f(y);
    for (uint64_t k = 0; k < r && g == 1; k += kBatch) {
      // Remembers where the batch begins, so that it can be replayed if its product swallows all
      // of n.
      ys = y;
      for (uint64_t i = 0; i < std::min(kBatch, r - k); ++i) {
        y = f(y);
        // A factor shared by any one difference stays in the product, so one gcd serves up to 128
        // steps.
        q = MulMod(q, AbsDiff(x, y), n);
      }
      // If the batch picks up every factor, q becomes 0 and gcd(0, n) is n, which the replay below
      // tries to split.
      g = std::gcd(q, n);
    }
  }
  if (g == n || g == 0) {  // the batch overshot: step one at a time from its start
    g = 1;
    for (uint64_t i = 0; g == 1 && i < kBatch * 2; ++i) {
      ys = f(ys);
      g = std::gcd(AbsDiff(x, ys), n);
    }
  }
  // Returning n tells FactorizePq to try the next c.
  return g <= 1 ? n : g;
}

}  // namespace

// Deterministic Miller-Rabin: these bases decide every 64-bit number.
bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  static constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : kBases) {
    // Settles the small numbers too: whatever gets past this loop is odd and above 37, so no base
    // is 0 modulo n below.
    if (n % p == 0) return n == p;
  }
  // Writes n - 1 as d * 2^s with d odd; for n = 41, 40 is 5 * 2^3.
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) d >>= 1, ++s;
  for (uint64_t a : kBases) {
    uint64_t x = PowMod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    // Squares up to s - 1 times. A prime must reach n - 1 on the way unless a^d was already 1 or n
    // - 1, so a base that never gets there proves n composite.
    for (int i = 1; i < s && composite; ++i) {
      x = MulMod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

Result<std::pair<uint64_t, uint64_t>> FactorizePq(uint64_t pq) {
  if (pq < 4 || IsPrime(pq)) return Error("pq is not a product of two primes");
  uint64_t p = pq;
  if (pq % 2 == 0) {
    p = 2;
  } else {
    // Another c gives another sequence, so a failure with one constant need not repeat. The limit
    // of 63 tries makes the search end.
    for (uint64_t c = 1; c < 64 && (p == pq || p == 1); ++c) p = Brent(pq, c);
  }
  if (p == pq || p == 1) return Error("pq could not be factorised");
  uint64_t q = pq / p;
  if (p > q) std::swap(p, q);
  // One division may leave a composite part: 30 splits into 2 and 15 and is refused here.
  if (!IsPrime(p) || !IsPrime(q)) return Error("pq is not a product of two primes");
  return std::make_pair(p, q);
}

TmpAes DeriveTmpAes(BytesView newNonce, BytesView serverNonce) {
  Bytes ns = Digest(Md::kSha1, {newNonce, serverNonce});
  Bytes sn = Digest(Md::kSha1, {serverNonce, newNonce});
  Bytes nn = Digest(Md::kSha1, {newNonce, newNonce});
  TmpAes out;
  // The key is 20 + 12 = 32 bytes and the iv 8 + 20 + 4 = 32, so all 20 bytes of sn are used,
  // split between them.
  out.key = ns + sn.substr(0, 12);
  out.iv = sn.substr(12, 8) + nn + Bytes(newNonce.substr(0, 4));
  return out;
}

Result<Bytes> SealDhInnerData(BytesView inner, const TmpAes& tmp, const std::function<Bytes(size_t)>& random) {
  Bytes data = Sha1(inner) + Bytes(inner);
  // 60 bytes need 4 more; the outer remainder turns 16 into 0 for data that is already whole
  // blocks, and random is then not called.
  size_t pad = (16 - data.size() % 16) % 16;
  if (pad) data += random(pad);
  return AesIgeEncrypt(data, tmp.key, tmp.iv);
}

DhInnerFault OpenDhInnerData(BytesView encrypted, const TmpAes& tmp, Bytes& opened) {
  if (encrypted.empty() || encrypted.size() % 16 != 0) return DhInnerFault::kBadLength;
  auto plain = AesIgeDecrypt(encrypted, tmp.key, tmp.iv);
  // At least the 20-byte hash must be there, because CheckDhInnerData cuts it off without looking
  // at the length.
  if (!plain || plain->size() < 20) return DhInnerFault::kUndecryptable;
  opened = std::move(*plain);
  return DhInnerFault::kNone;
}

// Expects opened from a successful OpenDhInnerData, and used as the length of the object at the
// start of inner. The test of used against the size must come first, or the subtraction for the
// padding could wrap.
DhInnerFault CheckDhInnerData(BytesView opened, size_t used) {
  BytesView inner = opened.substr(20);
  if (used > inner.size() || Sha1(inner.substr(0, used)) != opened.substr(0, 20)) return DhInnerFault::kHashMismatch;
  if (inner.size() - used >= 16) return DhInnerFault::kTooMuchPadding;
  return DhInnerFault::kNone;
}

Bytes NewNonceHash(BytesView newNonce, BytesView authKey, uint8_t n) {
  const char tag = static_cast<char>(n);
  // Keeps the last 16 of the 20 hash bytes. The temporary auxiliary hash lives until the end of
  // the full expression, so its view is valid while Digest runs.
  return Digest(Md::kSha1, {newNonce, BytesView(&tag, 1), AuthKeyAuxHash(authKey)}).substr(4, 16);
}

Bytes AuthKeyAuxHash(BytesView authKey) { return Sha1(authKey).substr(0, 8); }

Bytes AuthKeyIdBytes(BytesView authKey) { return Sha1(authKey).substr(12, 8); }

int64_t AuthKeyId(BytesView authKey) {
  Bytes id = AuthKeyIdBytes(authKey);
  uint64_t v = 0;
  // Reads the bytes as little-endian, from the last down to the first: 01 followed by seven zeros
  // is 1.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(id[i]);
  return static_cast<int64_t>(v);
}

int64_t InitialSalt(BytesView newNonce, BytesView serverNonce) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    // A nonce shorter than 8 bytes counts as if filled up with zeros, so the index stays in range.
    unsigned char a = i < static_cast<int>(newNonce.size()) ? newNonce[i] : 0;
    unsigned char b = i < static_cast<int>(serverNonce.size()) ? serverNonce[i] : 0;
    v = v << 8 | static_cast<unsigned char>(a ^ b);
  }
  return static_cast<int64_t>(v);
}

}  // namespace qp::crypto
