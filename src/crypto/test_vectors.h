// Test helper: the known-answer vectors (qp_testing) and hex conversion.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/hex.h"
#include "vectors.h"

namespace qp::crypto::testing {

using qp::testing::LoadVectors;

inline Bytes Unhex(const std::string& hex) {
  std::string h = hex.rfind("0x", 0) == 0 ? hex.substr(2) : hex;
  if (h.size() % 2) h.insert(h.begin(), '0');
  return HexDecode(h).value_or(Bytes{});
}

inline std::string Hex(BytesView b) { return HexEncode(b); }

// A JSON value that is either a hex string or a number, as big-endian bytes.
inline Bytes BigOf(const nlohmann::json& v) {
  if (v.is_string()) return Unhex(v.get<std::string>());
  uint64_t n = v.get<uint64_t>();
  Bytes out;
  while (n) {
    out.insert(out.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  return out;
}

}  // namespace qp::crypto::testing
