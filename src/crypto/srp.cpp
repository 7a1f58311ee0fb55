// Two-step verification: SRP with the SHA256/PBKDF2-HMAC-SHA512 password hashing Telegram
// uses (passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow).
#include "crypto/crypto.h"
#include "crypto/bignum.h"
#include "crypto/internal.h"
#include "crypto/srp_trace.h"

namespace qp::crypto {

using namespace internal;

namespace {

constexpr size_t kWidth = 256;
constexpr int kPbkdf2Iterations = 100000;
constexpr int kMaxSecretDraws = 16;

Bytes SaltedHash(BytesView data, BytesView salt) { return Digest(Md::kSha256, {salt, data, salt}); }

// The rule both t and A must meet: 0 < n < p and both n and p - n have at least 2048 - 64 bits.
bool IsGoodLarge(const BigNum& n, const BigNum& p) {
  if (n.IsZero() || n >= p) return false;
  return n.Bits() >= 2048 - 64 && (p - n).Bits() >= 2048 - 64;
}

}  // namespace

Result<SrpAnswer> internal::ComputeSrpTraced(BytesView password, BytesView salt1,
                                             BytesView salt2, int32_t g, BytesView p,
                                             BytesView srpB, BytesView a, SrpTrace* trace) {
  QP_TRY(CheckDhParams(p, g), "srp");
  const BigNum bnP = BigNum::FromBytes(p), bnB = BigNum::FromBytes(srpB),
               bnG(static_cast<uint64_t>(g));
  if (bnB.IsZero() || bnB >= bnP) return Error("srp: srp_B out of range");

  const Bytes p256 = bnP.ToBytes(kWidth);
  const Bytes g256 = bnG.ToBytes(kWidth);
  const Bytes b256 = bnB.ToBytes(kWidth);

  Bytes ph1 = SaltedHash(SaltedHash(password, salt1), salt2);
  Bytes pbkdf2 = Pbkdf2HmacSha512(ph1, salt1, kPbkdf2Iterations, 64);
  Bytes x = SaltedHash(pbkdf2, salt2);
  const BigNum bnX = BigNum::FromBytes(x);
  const BigNum v = BigNum::ModExp(bnG, bnX, bnP);
  Bytes k = Digest(Md::kSha256, {p256, g256});
  const BigNum kv = BigNum::ModMul(BigNum::FromBytes(k), v, bnP);
  const BigNum t = BigNum::ModSub(bnB, kv, bnP);
  if (!IsGoodLarge(t, bnP)) return Error("srp: srp_B gives an unsafe value");

  // The client secret: fixed by the caller, or drawn until A and u pass their checks.
  BigNum bnA, secret;
  Bytes a256, u;
  for (int draw = 0;; ++draw) {
    if (draw >= (a.empty() ? kMaxSecretDraws : 1)) return Error("srp: unsafe client secret");
    secret = BigNum::FromBytes(a.empty() ? RandomBytes(kWidth) : Bytes(a));
    bnA = BigNum::ModExp(bnG, secret, bnP);
    if (!IsGoodLarge(bnA, bnP)) continue;
    a256 = bnA.ToBytes(kWidth);
    u = Digest(Md::kSha256, {a256, b256});
    if (!BigNum::FromBytes(u).IsZero()) break;
  }

  // S = t^(a + u*x) mod p
  const BigNum exponent = BigNum::FromBytes(u) * bnX + secret;
  const BigNum s = BigNum::ModExp(t, exponent, bnP);
  Bytes key = Sha256(s.ToBytes(kWidth));

  Bytes hp = Sha256(p256), hg = Sha256(g256);
  for (size_t i = 0; i < hp.size(); ++i) hp[i] ^= hg[i];
  SrpAnswer answer;
  answer.A = a256;
  answer.M1 = Digest(Md::kSha256, {hp, Sha256(salt1), Sha256(salt2), a256, b256, key});
  if (trace) *trace = SrpTrace{ph1, pbkdf2, x, v.ToBytes(), k, u, t.ToBytes(), s.ToBytes(), key};
  return answer;
}

Result<SrpAnswer> ComputeSrp(BytesView password, BytesView salt1, BytesView salt2, int32_t g,
                             BytesView p, BytesView srpB, BytesView a) {
  return ComputeSrpTraced(password, salt1, salt2, g, p, srpB, a, nullptr);
}

}  // namespace qp::crypto
