// Helpers shared by the TL unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/hex.h"
#include "vectors.h"

namespace qp::tl::testing {

inline std::string ToHex(BytesView b) { return HexEncode(b); }

inline Bytes FromHex(std::string_view hex) { return HexDecode(hex).value_or(Bytes{}); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using qp::testing::DataPath;
using qp::testing::LoadVectors;

}  // namespace qp::tl::testing
