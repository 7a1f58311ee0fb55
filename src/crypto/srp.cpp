// Two-step verification: SRP with the SHA256/PBKDF2-HMAC-SHA512 password hashing Telegram
// uses (passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow).
#include "crypto/crypto.h"
#include "crypto/openssl_util.h"
#include "crypto/srp_trace.h"

namespace qp::crypto {

using namespace internal;

namespace {

constexpr size_t kWidth = 256;
constexpr int kPbkdf2Iterations = 100000;
constexpr int kMaxSecretDraws = 16;

Bytes SaltedHash(BytesView data, BytesView salt) { return Digest(Md::kSha256, {salt, data, salt}); }

// The rule both t and A must meet: 0 < n < p and both n and p - n have at least 2048 - 64 bits.
bool IsGoodLarge(const BIGNUM* n, const BIGNUM* p) {
  if (BN_is_zero(n) || BN_is_negative(n) || BN_cmp(n, p) >= 0) return false;
  BnPtr diff = NewBn();
  if (!BN_sub(diff.get(), p, n)) Fatal("BN_sub");
  return BN_num_bits(n) >= 2048 - 64 && BN_num_bits(diff.get()) >= 2048 - 64;
}

}  // namespace

Result<SrpAnswer> internal::ComputeSrpTraced(BytesView password, BytesView salt1,
                                             BytesView salt2, int32_t g, BytesView p,
                                             BytesView srpB, BytesView a, SrpTrace* trace) {
  QP_TRY(CheckDhParams(p, g), "srp");
  BnCtxPtr ctx = NewBnCtx();
  BnPtr bnP = ToBn(p), bnB = ToBn(srpB), bnG = NewBn();
  if (!BN_set_word(bnG.get(), static_cast<BN_ULONG>(g))) Fatal("BN_set_word");
  if (BN_is_zero(bnB.get()) || BN_cmp(bnB.get(), bnP.get()) >= 0)
    return Error("srp: srp_B out of range");

  const Bytes p256 = FromBnPadded(bnP.get(), kWidth);
  const Bytes g256 = FromBnPadded(bnG.get(), kWidth);
  const Bytes b256 = FromBnPadded(bnB.get(), kWidth);

  Bytes ph1 = SaltedHash(SaltedHash(password, salt1), salt2);
  Bytes pbkdf2 = Pbkdf2HmacSha512(ph1, salt1, kPbkdf2Iterations, 64);
  Bytes x = SaltedHash(pbkdf2, salt2);
  BnPtr bnX = ToBn(x), v = NewBn(), kv = NewBn(), t = NewBn();
  BN_set_flags(bnX.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp(v.get(), bnG.get(), bnX.get(), bnP.get(), ctx.get())) Fatal("BN_mod_exp");
  Bytes k = Digest(Md::kSha256, {p256, g256});
  BnPtr bnK = ToBn(k);
  if (!BN_mod_mul(kv.get(), bnK.get(), v.get(), bnP.get(), ctx.get()) ||
      !BN_mod_sub(t.get(), bnB.get(), kv.get(), bnP.get(), ctx.get()))
    Fatal("BN_mod_mul/sub");
  if (!IsGoodLarge(t.get(), bnP.get())) return Error("srp: srp_B gives an unsafe value");

  // The client secret: fixed by the caller, or drawn until A and u pass their checks.
  BnPtr bnA = NewBn(), secret;
  Bytes a256, u;
  for (int draw = 0;; ++draw) {
    if (draw >= (a.empty() ? kMaxSecretDraws : 1)) return Error("srp: unsafe client secret");
    secret = ToBn(a.empty() ? RandomBytes(kWidth) : Bytes(a));
    BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp(bnA.get(), bnG.get(), secret.get(), bnP.get(), ctx.get())) Fatal("BN_mod_exp");
    if (!IsGoodLarge(bnA.get(), bnP.get())) continue;
    a256 = FromBnPadded(bnA.get(), kWidth);
    u = Digest(Md::kSha256, {a256, b256});
    if (!BN_is_zero(ToBn(u).get())) break;
  }

  // S = t^(a + u*x) mod p
  BnPtr exponent = NewBn(), s = NewBn();
  if (!BN_mul(exponent.get(), ToBn(u).get(), bnX.get(), ctx.get()) ||
      !BN_add(exponent.get(), exponent.get(), secret.get()))
    Fatal("BN_mul/add");
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp(s.get(), t.get(), exponent.get(), bnP.get(), ctx.get())) Fatal("BN_mod_exp");
  Bytes key = Sha256(FromBnPadded(s.get(), kWidth));

  Bytes hp = Sha256(p256), hg = Sha256(g256);
  for (size_t i = 0; i < hp.size(); ++i) hp[i] ^= hg[i];
  SrpAnswer answer;
  answer.A = a256;
  answer.M1 = Digest(Md::kSha256, {hp, Sha256(salt1), Sha256(salt2), a256, b256, key});
  if (trace) {
    *trace = SrpTrace{ph1, pbkdf2, x, FromBn(v.get()), k, u, FromBn(t.get()), FromBn(s.get()), key};
  }
  return answer;
}

Result<SrpAnswer> ComputeSrp(BytesView password, BytesView salt1, BytesView salt2, int32_t g,
                             BytesView p, BytesView srpB, BytesView a) {
  return ComputeSrpTraced(password, salt1, salt2, g, p, srpB, a, nullptr);
}

}  // namespace qp::crypto
