// Small helpers for the wire forms the server writes by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/bytes.h"

namespace qp::sandbox {

inline Bytes Le32(uint32_t v) {
  Bytes b(4, '\0');
  std::memcpy(b.data(), &v, 4);
  return b;
}
inline Bytes Le64(int64_t v) {
  Bytes b(8, '\0');
  std::memcpy(b.data(), &v, 8);
  return b;
}
inline uint32_t ReadLe32(BytesView b, size_t pos) {
  uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}
inline int64_t ReadLe64(BytesView b, size_t pos) {
  int64_t v;
  std::memcpy(&v, b.data() + pos, 8);
  return v;
}

// Minimal big-endian form of an unsigned number (at least one byte).
inline Bytes BigEndian(uint64_t v) {
  Bytes out;
  while (v) {
    out.insert(out.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  if (out.empty()) out.push_back('\0');
  return out;
}

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qp::sandbox
