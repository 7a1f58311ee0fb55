// Helpers shared by the files of this folder (on top of the backend's primitives). Not part
// of the public contract.
#pragma once

#include <initializer_list>

#include "common/bytes.h"
#include "crypto/backend.h"

namespace qp::crypto::internal {

Bytes Digest(Md md, std::initializer_list<BytesView> parts);

// Compares n bytes in time that depends on n only.
bool EqualConstantTime(const void* a, const void* b, size_t n);

// AES-IGE through the backend's AES even where the processor's AES instructions would be
// used: the fallback path, for tests that compare the two.
Result<Bytes> AesIgeWithLibrary(BytesView data, BytesView key, BytesView iv, bool encrypt);

// p and (p-1)/2 are both prime (probabilistic, the library's default rounds). Slow: ~0.1-0.5 s.
bool IsSafePrime(BytesView p);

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
