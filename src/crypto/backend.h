// The primitives a crypto backend provides (OpenSSL in openssl/, libgcrypt in gcrypt/); all of
// the MTProto cryptography in this folder is written over them and over BigNum, so every
// backend gives the same results. A build links exactly one backend. Not part of the public
// contract.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "common/bytes.h"
#include "crypto/crypto.h"

namespace qp::crypto::internal {

// The backend's name as the build selected it: "openssl" or "gcrypt".
extern const char* const kBackendName;

// Failures of the library that leave no sensible way on (allocation, a broken library) end the
// process with a message naming the call.
[[noreturn]] void Fatal(const char* what);

enum class Md { kSha1, kSha256, kSha512 };
constexpr size_t MdSize(Md md) { return md == Md::kSha1 ? 20 : md == Md::kSha256 ? 32 : 64; }

// Digest of the concatenation of `parts`, written to `out` (MdSize(md) bytes). One pass, no
// allocation, no algorithm lookup: it runs several times per message.
void DigestInto(Md md, std::initializer_list<BytesView> parts, unsigned char* out);

// PBKDF2 with HMAC-SHA512, `outLen` bytes into `out`.
void Pbkdf2Sha512Into(BytesView password, BytesView salt, int iterations, unsigned char* out,
                      size_t outLen);

// Single AES blocks (ECB) in one direction through the library, re-keyed per use: the path of
// AES-IGE on processors without AES instructions. One per thread and direction is enough.
class AesBlocks {
 public:
  explicit AesBlocks(bool encrypt);
  ~AesBlocks();
  AesBlocks(const AesBlocks&) = delete;
  AesBlocks& operator=(const AesBlocks&) = delete;
  void SetKey(BytesView key);  // 16 or 32 bytes
  void Block(const unsigned char* in, unsigned char* out);

 private:
  bool encrypt_;
  void* impl_ = nullptr;
};

// A fresh RSA key pair of `bits` bits with e = 65537, as the library generates them.
RsaPrivateKey GenerateRsaKeyPair(int bits);

}  // namespace qp::crypto::internal
