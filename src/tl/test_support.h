// Helpers shared by the TL unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace qp::tl::testing {

inline std::string ToHex(BytesView b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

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
