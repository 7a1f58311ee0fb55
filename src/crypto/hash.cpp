// Hashes, PBKDF2, randomness and the shared OpenSSL plumbing.
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/openssl_util.h"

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

const EVP_MD* Sha1Md() {
  static const EVP_MD* md = FetchOnce<EVP_MD, EVP_MD_fetch>("SHA1");
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchOnce<EVP_MD, EVP_MD_fetch>("SHA256");
  return md;
}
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

void DigestInto(const EVP_MD* md, std::initializer_list<BytesView> parts, unsigned char* out) {
  // One context per thread: creating a context per call costs more than hashing a message.
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx holder;
  EVP_MD_CTX* ctx = holder.ctx;
  if (!ctx || !EVP_DigestInit_ex2(ctx, md, nullptr)) Fatal("EVP_DigestInit");
  for (BytesView p : parts) {
    if (!EVP_DigestUpdate(ctx, p.data(), p.size())) Fatal("EVP_DigestUpdate");
  }
  if (!EVP_DigestFinal_ex(ctx, out, nullptr)) Fatal("EVP_DigestFinal");
}

Bytes Digest(const EVP_MD* md, std::initializer_list<BytesView> parts) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  DigestInto(md, parts, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace internal

using namespace internal;

Bytes Sha1(BytesView data) { return Digest(Sha1Md(), {data}); }
Bytes Sha256(BytesView data) { return Digest(Sha256Md(), {data}); }
Bytes Sha512(BytesView data) { return Digest(Sha512Md(), {data}); }

Bytes Pbkdf2HmacSha512(BytesView password, BytesView salt, int iterations, size_t outLen) {
  Bytes out(outLen, '\0');
  if (!PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U8(salt),
                         static_cast<int>(salt.size()), iterations, Sha512Md(),
                         static_cast<int>(outLen), reinterpret_cast<unsigned char*>(out.data())))
    Fatal("PKCS5_PBKDF2_HMAC");
  return out;
}

// Straight from the kernel's generator: OpenSSL's own generator would have to be set up and
// seeded from the same source first.
Bytes RandomBytes(size_t n) {
  Bytes out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fatal("getrandom");
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace qp::crypto
