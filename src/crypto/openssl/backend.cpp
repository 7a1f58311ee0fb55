// The OpenSSL 3 backend: digests, PBKDF2, AES blocks, the AES-256-CTR stream, RSA key pairs.
// The one-shot block functions of SHA-1 and SHA-2 are deprecated in favour of fetched
// algorithms, which cost a whole algorithm store at the first use of a process; so are the
// algorithm handles below fetched once, on first use, and only on the paths that need them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/backend.h"

namespace qp::crypto {
namespace internal {

const char* const kBackendName = "openssl";

namespace {

// OpenSSL's first use would otherwise read the system's configuration file and set up what it
// names: a cost on every start for nothing this program uses. This runs during static
// initialisation, before any other OpenSSL call of the process.
[[maybe_unused]] const bool kOpenSslReady = [] {
  if (!OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr)) Fatal("OPENSSL_init_crypto");
  return true;
}();

template <class T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*)>
T* FetchOnce(const char* name) {
  T* handle = Fetch(nullptr, name, nullptr);
  if (!handle) Fatal(name);
  return handle;  // kept for the life of the process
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

const unsigned char* U8(BytesView v) { return reinterpret_cast<const unsigned char*>(v.data()); }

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

void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL failure in %s\n", what);
  std::abort();
}

void DigestInto(Md md, std::initializer_list<BytesView> parts, unsigned char* out) {
  switch (md) {
    case Md::kSha1: return DigestParts<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(parts, out);
    case Md::kSha256:
      return DigestParts<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(parts, out);
    case Md::kSha512:
      return DigestParts<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>(parts, out);
  }
}

void Pbkdf2Sha512Into(BytesView password, BytesView salt, int iterations, unsigned char* out,
                      size_t outLen) {
  if (!PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U8(salt),
                         static_cast<int>(salt.size()), iterations, Sha512Md(),
                         static_cast<int>(outLen), out))
    Fatal("PKCS5_PBKDF2_HMAC");
}

AesBlocks::AesBlocks(bool encrypt) : encrypt_(encrypt), impl_(EVP_CIPHER_CTX_new()) {
  if (!impl_) Fatal("EVP_CIPHER_CTX_new");
}

AesBlocks::~AesBlocks() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(impl_)); }

void AesBlocks::SetKey(BytesView key) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(impl_);
  const EVP_CIPHER* c = key.size() == 16 ? Aes128Ecb() : Aes256Ecb();
  if (!EVP_CipherInit_ex2(ctx, c, U8(key), nullptr, encrypt_ ? 1 : 0, nullptr))
    Fatal("EVP_CipherInit");
  EVP_CIPHER_CTX_set_padding(ctx, 0);
}

void AesBlocks::Block(const unsigned char* in, unsigned char* out) {
  if (EVP_Cipher(static_cast<EVP_CIPHER_CTX*>(impl_), out, in, 16) <= 0) Fatal("EVP_Cipher");
}

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Bytes BnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) Fatal("EVP_PKEY_get_bn_param");
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_clear_free(bn);
  return out;
}
}  // namespace

RsaPrivateKey GenerateRsaKeyPair(int bits) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) Fatal("EVP_PKEY_Q_keygen");
  RsaPrivateKey out;
  out.pub.n = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  out.pub.e = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  out.d = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
  return out;
}

}  // namespace internal

using internal::Fatal;

AesCtr::AesCtr(BytesView key32, BytesView iv16) {
  if (key32.size() != 32 || iv16.size() != 16) Fatal("AesCtr: key must be 32 bytes, iv 16");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c || !EVP_EncryptInit_ex2(c, internal::Aes256Ctr(), internal::U8(key32),
                                 internal::U8(iv16), nullptr))
    Fatal("AesCtr init");
  ctx_ = c;
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

AesCtr::AesCtr(AesCtr&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

AesCtr& AesCtr::operator=(AesCtr&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void AesCtr::Apply(char* data, size_t n) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx) Fatal("AesCtr: used after move");
  auto* p = reinterpret_cast<unsigned char*>(data);
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    int outl = 0;
    if (!EVP_EncryptUpdate(ctx, p, &outl, p, chunk)) Fatal("AesCtr update");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

}  // namespace qp::crypto
