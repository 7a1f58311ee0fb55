#include "vectors.h"

#include "sandbox_process.h"

namespace qp::testing {

std::string DataPath(const std::string& relative) { return std::string(QP_DATA_DIR) + "/" + relative; }

nlohmann::json LoadVectors(const std::string& file) {
  return nlohmann::json::parse(ReadFile(DataPath("telegram/vectors/" + file)));
}

}  // namespace qp::testing
