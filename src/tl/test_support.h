// Helpers shared by the TL unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/hex.h"

namespace qp::tl::testing {

inline std::string ToHex(BytesView b) { return HexEncode(b); }

inline Bytes FromHex(std::string_view hex) { return HexDecode(hex).value_or(Bytes{}); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string DataPath(const std::string& rel) { return std::string(QP_DATA_DIR) + "/" + rel; }

inline nlohmann::json LoadVectors(const std::string& file) {
  return nlohmann::json::parse(ReadFile(DataPath("telegram/vectors/" + file)));
}

}  // namespace qp::tl::testing
