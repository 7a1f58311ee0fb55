// Helpers for tests that read the known-answer vectors in data/telegram/vectors.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace qp::mtproto::testing {

// QP_DATA_DIR must be defined by the build. A file that cannot be opened makes parse throw, which
// fails the test.
inline nlohmann::json LoadVectors(const std::string& name) {
  std::ifstream in(std::string(QP_DATA_DIR) + "/telegram/vectors/" + name);
  return nlohmann::json::parse(in);
}

inline Bytes Unhex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time; a lone last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string Hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index outside the digit table.
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace qp::mtproto::testing
