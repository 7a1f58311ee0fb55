/*
 * Locates files under QP_DATA_DIR and parses vector files whole; one that cannot be opened reads
 * as empty text, which parse rejects by throwing.
 */
#include "vectors.h"

#include <fstream>
#include <sstream>

namespace qp::testing {

std::string DataPath(const std::string& relative) { return std::string(QP_DATA_DIR) + "/" + relative; }

nlohmann::json LoadVectors(const std::string& file) {
  std::ifstream in(DataPath("telegram/vectors/" + file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace qp::testing
