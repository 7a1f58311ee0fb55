// Internal helpers over OpenSSL: owning pointers, algorithm handles fetched once, big-number
// conversions and one-pass digests over several pieces. Not part of the public contract.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <initializer_list>
#include <memory>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::crypto::internal {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Allocation failures of OpenSSL end the process: there is no sensible way to go on.
[[noreturn]] void Fatal(const char* what);

BnPtr NewBn();
BnCtxPtr NewBnCtx();
BnPtr ToBn(BytesView bigEndian);
Bytes FromBn(const BIGNUM* n);                 // minimal big-endian, "" for zero
Bytes FromBnPadded(const BIGNUM* n, size_t width);  // n must fit into width bytes

// Algorithm handles, fetched once per process (implicit fetches cost on every use). The first
// fetch of a process sets up OpenSSL's whole algorithm store, so the paths every run takes
// (the digests below, AES on processors with AES instructions) do without.
const EVP_MD* Sha512Md();
const EVP_CIPHER* Aes128Ecb();
const EVP_CIPHER* Aes256Ecb();
const EVP_CIPHER* Aes256Ctr();

// AES-IGE through OpenSSL even where the processor's AES instructions would be used: the
// fallback path, for tests that compare the two.
Result<Bytes> AesIgeWithOpenSsl(BytesView data, BytesView key, BytesView iv, bool encrypt);

enum class Md { kSha1, kSha256, kSha512 };
constexpr size_t MdSize(Md md) { return md == Md::kSha1 ? 20 : md == Md::kSha256 ? 32 : 64; }

// Digest of the concatenation of `parts`, written to `out` (MdSize(md) bytes).
void DigestInto(Md md, std::initializer_list<BytesView> parts, unsigned char* out);
Bytes Digest(Md md, std::initializer_list<BytesView> parts);

// A big-endian number without its leading zero bytes.
inline BytesView StripZeros(BytesView n) {
  size_t i = 0;
  while (i < n.size() && n[i] == '\0') ++i;
  return n.substr(i);
}

inline BytesView View(const unsigned char* p, size_t n) {
  return BytesView(reinterpret_cast<const char*>(p), n);
}
inline const unsigned char* U8(BytesView v) {
  return reinterpret_cast<const unsigned char*>(v.data());
}

}  // namespace qp::crypto::internal

namespace qp::crypto::internal {
// p and (p-1)/2 are both prime (probabilistic, OpenSSL's default rounds). Slow: ~0.1-0.5 s.
bool IsSafePrime(BytesView p);
}  // namespace qp::crypto::internal
