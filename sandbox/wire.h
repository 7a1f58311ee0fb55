// Small helpers for the wire forms the server writes by hand; the byte order is the client's
// (wire/endian.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "common/bytes.h"
#include "wire/endian.h"

namespace qp::sandbox {

using wire::BigEndian;
using wire::Le32;
using wire::Le64;
using wire::ReadLe32;
using wire::ReadLe64;

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qp::sandbox
