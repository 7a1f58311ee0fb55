// The libgcrypt backend: digests, PBKDF2, AES blocks, the AES-256-CTR stream, RSA key pairs.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/backend.h"
#include "crypto/gcrypt/library.h"

namespace qp::crypto {
namespace internal {

const char* const kBackendName = "gcrypt";

void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: libgcrypt failure in %s\n", what);
  std::abort();
}

void EnsureGcrypt() {
  // libgcrypt (1.6 and later) is thread-safe by itself once initialised; a function-local
  // static makes the initialisation itself happen exactly once. Secure memory is switched off:
  // it would need a locked pool set up with privileges and warns on every use without one, and
  // nothing here asks for it (secrets are wiped where they are freed instead).
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) Fatal("gcry_check_version");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

namespace {

void Check(gcry_error_t err, const char* what) {
  if (err) Fatal(what);
}

int Algo(Md md) {
  switch (md) {
    case Md::kSha1: return GCRY_MD_SHA1;
    case Md::kSha256: return GCRY_MD_SHA256;
    case Md::kSha512: return GCRY_MD_SHA512;
  }
  return GCRY_MD_NONE;
}

}  // namespace

void DigestInto(Md md, std::initializer_list<BytesView> parts, unsigned char* out) {
  EnsureGcrypt();
  constexpr size_t kMaxParts = 8;  // the callers hash at most a handful of pieces
  if (parts.size() > kMaxParts) Fatal("DigestInto: too many parts");
  gcry_buffer_t iov[kMaxParts] = {};
  size_t n = 0;
  for (BytesView p : parts) {
    iov[n].size = p.size();
    iov[n].len = p.size();
    iov[n].data = const_cast<char*>(p.data());
    ++n;
  }
  Check(gcry_md_hash_buffers(Algo(md), 0, out, iov, static_cast<int>(n)),
        "gcry_md_hash_buffers");
}

void Pbkdf2Sha512Into(BytesView password, BytesView salt, int iterations, unsigned char* out,
                      size_t outLen) {
  EnsureGcrypt();
  Check(gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA512,
                        salt.data(), salt.size(), static_cast<unsigned long>(iterations), outLen,
                        out),
        "gcry_kdf_derive");
}

namespace {
// One ECB handle per key size, opened when first needed.
struct EcbHandles {
  gcry_cipher_hd_t aes128 = nullptr;
  gcry_cipher_hd_t aes256 = nullptr;
  gcry_cipher_hd_t current = nullptr;
};

gcry_cipher_hd_t OpenCipher(int algo, int mode) {
  gcry_cipher_hd_t h = nullptr;
  Check(gcry_cipher_open(&h, algo, mode, 0), "gcry_cipher_open");
  return h;
}
}  // namespace

AesBlocks::AesBlocks(bool encrypt) : encrypt_(encrypt), impl_(new EcbHandles) { EnsureGcrypt(); }

AesBlocks::~AesBlocks() {
  auto* h = static_cast<EcbHandles*>(impl_);
  gcry_cipher_close(h->aes128);  // wipes the key schedule; a null handle is ignored
  gcry_cipher_close(h->aes256);
  delete h;
}

void AesBlocks::SetKey(BytesView key) {
  auto* h = static_cast<EcbHandles*>(impl_);
  gcry_cipher_hd_t& slot = key.size() == 16 ? h->aes128 : h->aes256;
  if (!slot)
    slot = OpenCipher(key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256,
                      GCRY_CIPHER_MODE_ECB);
  Check(gcry_cipher_setkey(slot, key.data(), key.size()), "gcry_cipher_setkey");
  h->current = slot;
}

void AesBlocks::Block(const unsigned char* in, unsigned char* out) {
  gcry_cipher_hd_t h = static_cast<EcbHandles*>(impl_)->current;
  gcry_error_t err = encrypt_ ? gcry_cipher_encrypt(h, out, 16, in, 16)
                              : gcry_cipher_decrypt(h, out, 16, in, 16);
  Check(err, "gcry_cipher_encrypt");
}

namespace {
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// The number named `token` of an RSA key expression, as minimal big-endian bytes.
Bytes KeyNumber(gcry_sexp_t key, const char* token) {
  Sexp item(gcry_sexp_find_token(key, token, 0));
  if (!item) Fatal("gcry_sexp_find_token");
  gcry_mpi_t mpi = gcry_sexp_nth_mpi(item.get(), 1, GCRYMPI_FMT_USG);
  if (!mpi) Fatal("gcry_sexp_nth_mpi");
  Bytes out((gcry_mpi_get_nbits(mpi) + 7) / 8, '\0');
  size_t written = 0;
  Check(gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char*>(out.data()),
                       out.size(), &written, mpi),
        "gcry_mpi_print");
  gcry_mpi_release(mpi);
  out.resize(written);
  return out;
}
}  // namespace

RsaPrivateKey GenerateRsaKeyPair(int bits) {
  EnsureGcrypt();
  gcry_sexp_t params = nullptr, key = nullptr;
  Check(gcry_sexp_build(&params, nullptr, "(genkey(rsa(nbits %d)(rsa-use-e 5:65537)))", bits),
        "gcry_sexp_build");
  Sexp ownedParams(params);
  Check(gcry_pk_genkey(&key, params), "gcry_pk_genkey");
  Sexp ownedKey(key);
  Sexp priv(gcry_sexp_find_token(key, "private-key", 0));
  if (!priv) Fatal("gcry_pk_genkey: no private key");
  RsaPrivateKey out;
  out.pub.n = KeyNumber(priv.get(), "n");
  out.pub.e = KeyNumber(priv.get(), "e");
  out.d = KeyNumber(priv.get(), "d");
  return out;
}

}  // namespace internal

using internal::Fatal;

AesCtr::AesCtr(BytesView key32, BytesView iv16) {
  if (key32.size() != 32 || iv16.size() != 16) Fatal("AesCtr: key must be 32 bytes, iv 16");
  internal::EnsureGcrypt();
  gcry_cipher_hd_t h = internal::OpenCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CTR);
  if (gcry_cipher_setkey(h, key32.data(), 32) || gcry_cipher_setctr(h, iv16.data(), 16))
    Fatal("AesCtr init");
  ctx_ = h;
}

AesCtr::~AesCtr() { gcry_cipher_close(static_cast<gcry_cipher_hd_t>(ctx_)); }

AesCtr::AesCtr(AesCtr&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

AesCtr& AesCtr::operator=(AesCtr&& other) noexcept {
  if (this != &other) {
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void AesCtr::Apply(char* data, size_t n) {
  auto h = static_cast<gcry_cipher_hd_t>(ctx_);
  if (!h) Fatal("AesCtr: used after move");
  // In place; the stream keeps its position across calls, partial blocks included.
  if (n && gcry_cipher_encrypt(h, data, n, nullptr, 0)) Fatal("AesCtr encrypt");
}

}  // namespace qp::crypto
