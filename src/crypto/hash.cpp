// Hashes, PBKDF2, randomness and the shared OpenSSL plumbing.
// The one-shot block functions of SHA-1 and SHA-2 are deprecated in favour of fetched
// algorithms, which cost a whole algorithm store at the first use of a process.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/openssl_util.h"
#include "os/system.h"

namespace qp::crypto {
namespace internal {
namespace {

// OpenSSL's first use would otherwise read the system's configuration file and set up what it
// names: a cost on every start for nothing this program uses. This runs during static
// initialisation, before any other OpenSSL call of the process.
[[maybe_unused]] const bool kOpenSslReady = [] {
  if (!OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr)) Fatal("OPENSSL_init_crypto");
  return true;
}();

}  // namespace

void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL failure in %s\n", what);
  std::abort();
}

BnPtr NewBn() {
  BIGNUM* b = BN_new();
  if (!b) Fatal("BN_new");
  return BnPtr(b);
}

BnCtxPtr NewBnCtx() {
  BN_CTX* c = BN_CTX_secure_new();
  if (!c) Fatal("BN_CTX_new");
  return BnCtxPtr(c);
}

BnPtr ToBn(BytesView bigEndian) {
  BIGNUM* b = BN_bin2bn(U8(bigEndian), static_cast<int>(bigEndian.size()), nullptr);
  if (!b) Fatal("BN_bin2bn");
  return BnPtr(b);
}

Bytes FromBn(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Bytes FromBnPadded(const BIGNUM* n, size_t width) {
  Bytes out(width, '\0');
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) < 0)
    Fatal("BN_bn2binpad");
  return out;
}

namespace {
template <class T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*)>
T* FetchOnce(const char* name) {
  T* handle = Fetch(nullptr, name, nullptr);
  if (!handle) Fatal(name);
  return handle;  // kept for the life of the process
}
}  // namespace

const EVP_MD* Sha512Md() {
  static const EVP_MD* md = FetchOnce<EVP_MD, EVP_MD_fetch>("SHA512");
  return md;
}
const EVP_CIPHER* Aes128Ecb() {
  static const EVP_CIPHER* c = FetchOnce<EVP_CIPHER, EVP_CIPHER_fetch>("AES-128-ECB");
  return c;
}
const EVP_CIPHER* Aes256Ecb() {
  static const EVP_CIPHER* c = FetchOnce<EVP_CIPHER, EVP_CIPHER_fetch>("AES-256-ECB");
  return c;
}
const EVP_CIPHER* Aes256Ctr() {
  static const EVP_CIPHER* c = FetchOnce<EVP_CIPHER, EVP_CIPHER_fetch>("AES-256-CTR");
  return c;
}

namespace {
template <class Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*)>
void DigestParts(std::initializer_list<BytesView> parts, unsigned char* out) {
  Ctx ctx;
  Init(&ctx);
  for (BytesView p : parts) Update(&ctx, p.data(), p.size());
  Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}
}  // namespace

void DigestInto(Md md, std::initializer_list<BytesView> parts, unsigned char* out) {
  switch (md) {
    case Md::kSha1: return DigestParts<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(parts, out);
    case Md::kSha256:
      return DigestParts<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(parts, out);
    case Md::kSha512:
      return DigestParts<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>(parts, out);
  }
}

Bytes Digest(Md md, std::initializer_list<BytesView> parts) {
  Bytes out(MdSize(md), '\0');
  DigestInto(md, parts, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace internal

using namespace internal;

Bytes Sha1(BytesView data) { return Digest(Md::kSha1, {data}); }
Bytes Sha256(BytesView data) { return Digest(Md::kSha256, {data}); }
Bytes Sha512(BytesView data) { return Digest(Md::kSha512, {data}); }

Bytes Pbkdf2HmacSha512(BytesView password, BytesView salt, int iterations, size_t outLen) {
  Bytes out(outLen, '\0');
  if (!PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U8(salt),
                         static_cast<int>(salt.size()), iterations, Sha512Md(),
                         static_cast<int>(outLen), reinterpret_cast<unsigned char*>(out.data())))
    Fatal("PKCS5_PBKDF2_HMAC");
  return out;
}

// Straight from the system's generator: OpenSSL's own generator would have to be set up and
// seeded from the same source first.
Bytes RandomBytes(size_t n) {
  Bytes out(n, '\0');
  if (!os::RandomBytes(out.data(), n)) Fatal("getentropy");
  return out;
}

}  // namespace qp::crypto
