// Hashes, PBKDF2, randomness and constant-time comparison over the backend.

#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "os/system.h"

namespace qp::crypto {
namespace internal {

// Hashes the parts as if joined, so {a, b} gives the digest of a + b without building that string.
// The buffer is sized beforehand because DigestInto receives no length.
Bytes Digest(Md md, std::initializer_list<BytesView> parts) {
  Bytes out(MdSize(md), '\0');
  DigestInto(md, parts, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool EqualConstantTime(const void* a, const void* b, size_t n) {
  // The volatile reads keep the compiler from leaving the loop early once a difference is found.
  // Differing bits gather in diff, and n = 0 counts as equal.
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= x[i] ^ y[i];
  return diff == 0;
}

}  // namespace internal

using namespace internal;

Bytes Sha1(BytesView data) { return Digest(Md::kSha1, {data}); }
Bytes Sha256(BytesView data) { return Digest(Md::kSha256, {data}); }
Bytes Sha512(BytesView data) { return Digest(Md::kSha512, {data}); }

// A library error ends the process inside the backend, so no failure is reported to the caller.
Bytes Pbkdf2HmacSha512(BytesView password, BytesView salt, int iterations, size_t outLen) {
  Bytes out(outLen, '\0');
  Pbkdf2Sha512Into(password, salt, iterations, reinterpret_cast<unsigned char*>(out.data()),
                   outLen);
  return out;
}

Bytes HmacSha256(BytesView key, BytesView data) {
  constexpr size_t kBlock = 64;
  // A key of exactly 64 bytes is used as it is; one of 131 becomes its 32-byte hash. Either way
  // zeros then fill it to 64.
  Bytes k = key.size() > kBlock ? Sha256(key) : Bytes(key);
  k.resize(kBlock, '\0');
  Bytes inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Bytes innerHash = Digest(Md::kSha256, {inner, data});
  Bytes mac = Digest(Md::kSha256, {outer, innerHash});
  // All three buffers reveal the key, the pads being just the key XORed with a constant. Writing
  // through volatile keeps the compiler from dropping the stores as dead.
  for (Bytes* b : {&k, &inner, &outer}) {
    volatile char* p = b->data();
    for (size_t i = 0; i < b->size(); ++i) p[i] = 0;
  }
  return mac;
}

// Straight from the system's generator: a library's own generator would have to be set up and
// seeded from the same source first.
Bytes RandomBytes(size_t n) {
  Bytes out(n, '\0');
  // Aborts on failure, so a buffer still full of zeros is not returned as random.
  if (!os::RandomBytes(out.data(), n)) Fatal("getentropy");
  return out;
}

}  // namespace qp::crypto
