// AES-IGE built from single ECB block operations, and the AES-256-CTR stream.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/openssl_util.h"

namespace qp::crypto {
namespace {

using internal::Fatal;

constexpr size_t kBlock = 16;

// One ECB context per thread and direction, re-keyed per call: the key schedule is cheap, a
// fresh context per call is not.
class EcbBlocks {
 public:
  explicit EcbBlocks(int encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) Fatal("EVP_CIPHER_CTX_new");
  }
  ~EcbBlocks() { EVP_CIPHER_CTX_free(ctx_); }

  void SetKey(BytesView key) {
    const EVP_CIPHER* c = key.size() == 16 ? internal::Aes128Ecb() : internal::Aes256Ecb();
    if (!EVP_CipherInit_ex2(ctx_, c, internal::U8(key), nullptr, encrypt_, nullptr))
      Fatal("EVP_CipherInit");
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  void Block(const unsigned char* in, unsigned char* out) {
    if (EVP_Cipher(ctx_, out, in, kBlock) <= 0) Fatal("EVP_Cipher");
  }

 private:
  int encrypt_;
  EVP_CIPHER_CTX* ctx_;
};

inline void Xor16(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0; i < kBlock; ++i) dst[i] = a[i] ^ b[i];
}

Status CheckIgeArgs(BytesView data, BytesView key, BytesView iv) {
  if (key.size() != 16 && key.size() != 32) return Error("aes-ige: key must be 16 or 32 bytes");
  if (iv.size() != 32) return Error("aes-ige: iv must be 32 bytes");
  if (data.size() % kBlock != 0) return Error("aes-ige: data length is not a multiple of 16");
  return Status::Ok();
}

// Encryption: c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}; decryption: p_i = D(c_i ^ p_{i-1}) ^ c_{i-1};
// iv = c_0 || p_0. Both read out_i = F(in_i ^ out_{i-1}) ^ in_{i-1}, from different iv halves.
Result<Bytes> Ige(BytesView data, BytesView key, BytesView iv, bool encrypt) {
  QP_TRY(CheckIgeArgs(data, key, iv));
  thread_local EcbBlocks encryptor(1), decryptor(0);
  EcbBlocks& ecb = encrypt ? encryptor : decryptor;
  ecb.SetKey(key);
  Bytes out(data.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* in = internal::U8(data);
  unsigned char prevOut[kBlock], prevIn[kBlock], x[kBlock];
  std::memcpy(prevOut, iv.data() + (encrypt ? 0 : kBlock), kBlock);
  std::memcpy(prevIn, iv.data() + (encrypt ? kBlock : 0), kBlock);
  for (size_t off = 0; off < data.size(); off += kBlock) {
    Xor16(x, in + off, prevOut);
    ecb.Block(x, o + off);
    Xor16(o + off, o + off, prevIn);
    std::memcpy(prevIn, in + off, kBlock);
    std::memcpy(prevOut, o + off, kBlock);
  }
  return out;
}

}  // namespace

Result<Bytes> AesIgeEncrypt(BytesView data, BytesView key, BytesView iv) {
  return Ige(data, key, iv, true);
}

Result<Bytes> AesIgeDecrypt(BytesView data, BytesView key, BytesView iv) {
  return Ige(data, key, iv, false);
}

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
