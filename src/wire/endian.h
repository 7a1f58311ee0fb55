// Byte order of the wire: integers are little-endian (written the same on every host), the
// numbers of the key exchange (pq, p, q, g) big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace qp::wire {

inline void PutUInt(Bytes& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}
inline void PutInt(Bytes& out, int32_t v) { PutUInt(out, static_cast<uint32_t>(v)); }
inline void PutLong(Bytes& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  out.append(b, 8);
}

// The caller makes sure that 4 (8) bytes are there.
inline uint32_t ReadUInt(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline int64_t ReadLong(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int64_t>(v);
}

// The same as values and at offsets.
inline Bytes Le32(uint32_t v) {
  Bytes b;
  PutUInt(b, v);
  return b;
}
inline Bytes Le64(int64_t v) {
  Bytes b;
  PutLong(b, v);
  return b;
}
inline uint32_t ReadLe32(BytesView b, size_t pos) { return ReadUInt(b.data() + pos); }
inline int64_t ReadLe64(BytesView b, size_t pos) { return ReadLong(b.data() + pos); }

// The constructor id at the start of a body, 0 when it is shorter than 4 bytes.
inline uint32_t PeekId(BytesView body) { return body.size() < 4 ? 0 : ReadUInt(body.data()); }

// The minimal big-endian form of an unsigned number (one zero byte for 0).
inline Bytes BigEndian(uint64_t v) {
  Bytes out;
  while (v) {
    out.insert(out.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  if (out.empty()) out.push_back('\0');
  return out;
}

}  // namespace qp::wire
