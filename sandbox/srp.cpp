/*
 * Computes the server's half of an SRP login with OpenSSL big numbers: a verifier v is derived
 * from the password, SrpServerB turns it and a secret b into the public B, and SrpCheckM1 rebuilds
 * the proof the client should send. The same b and B must be given to SrpCheckM1, since the proof
 * depends on both. Numbers travel as big-endian strings, and those that are hashed are first
 * padded to 256 bytes.
 */
#include "srp.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "crypto/crypto.h"

namespace qp::sandbox {
namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using Ctx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Bn ToBn(BytesView b) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()),
                      nullptr),
            BN_clear_free);
}
Bn NewBn() { return Bn(BN_new(), BN_clear_free); }

// Gives the shortest form, without leading zeros and empty for 0, so values of fixed width go
// through Pad afterwards.
Bytes FromBn(const BIGNUM* n) {
  Bytes out(BN_num_bytes(n), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Bytes Pad(BytesView b) { return crypto::PadBig(b, 256); }
Bytes GBytes(int32_t g) { return Bytes(1, static_cast<char>(g)); }

Bytes Sh(BytesView data, BytesView salt) {
  Bytes buf;
  buf.append(salt).append(data).append(salt);
  return crypto::Sha256(buf);
}

}  // namespace

Bytes SrpPasswordHash(BytesView password, BytesView salt1, BytesView salt2) {
  Bytes ph1 = Sh(Sh(password, salt1), salt2);
  Bytes kdf = crypto::Pbkdf2HmacSha512(ph1, salt1, 100000, 64);
  return Sh(kdf, salt2);
}

Bytes SrpVerifier(const SrpGroup& group, BytesView password, BytesView salt1, BytesView salt2) {
  return crypto::ModPow(GBytes(group.g), SrpPasswordHash(password, salt1, salt2), group.p);
}

Bytes SrpServerB(const SrpGroup& group, BytesView v, BytesView b) {
  Ctx ctx(BN_CTX_new(), BN_CTX_free);
  Bn k = ToBn(crypto::Sha256(Pad(group.p) + Pad(GBytes(group.g))));
  Bn vb = ToBn(v), p = ToBn(group.p);
  Bn gb = ToBn(crypto::ModPow(GBytes(group.g), b, group.p));
  Bn kv = NewBn(), B = NewBn();
  BN_mod_mul(kv.get(), k.get(), vb.get(), p.get(), ctx.get());
  BN_mod_add(B.get(), kv.get(), gb.get(), p.get(), ctx.get());
  return Pad(FromBn(B.get()));
}

bool SrpCheckM1(const SrpGroup& group, BytesView v, BytesView b, BytesView B, BytesView salt1,
                BytesView salt2, BytesView A, BytesView M1) {
  // The lengths come first: Pad has room for 256 bytes, and the final compare reads 32 from M1.
  if (A.empty() || A.size() > 256 || M1.size() != 32) return false;
  Ctx ctx(BN_CTX_new(), BN_CTX_free);
  Bn a = ToBn(A), p = ToBn(group.p);
  // With A = 0, S would be 0 whatever the password, so A must lie in 1..p-1.
  if (BN_is_zero(a.get()) || BN_cmp(a.get(), p.get()) >= 0) return false;
  Bytes u = crypto::Sha256(Pad(A) + Pad(B));
  // S = (A * v^u)^b mod p
  Bn vu = ToBn(crypto::ModPow(v, u, group.p));
  // With A = g^a and v = g^x, S becomes g^(b(a+ux)), the value the client reaches from B and its
  // password.
  Bn base = NewBn();
  BN_mod_mul(base.get(), a.get(), vu.get(), p.get(), ctx.get());
  Bytes S = crypto::ModPow(FromBn(base.get()), b, group.p);
  Bytes K = crypto::Sha256(Pad(S));
  Bytes hp = crypto::Sha256(Pad(group.p)), hg = crypto::Sha256(Pad(GBytes(group.g)));
  for (size_t i = 0; i < hp.size(); ++i) hp[i] = static_cast<char>(hp[i] ^ hg[i]);
  Bytes expected = crypto::Sha256(hp + crypto::Sha256(salt1) + crypto::Sha256(salt2) + Pad(A) +
                                  Pad(B) + K);
  // Takes the same time wherever the bytes differ, unlike memcmp.
  return CRYPTO_memcmp(expected.data(), M1.data(), 32) == 0;
}

}  // namespace qp::sandbox
