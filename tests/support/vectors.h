// The repository's data files and its known-answer vectors (data/telegram/vectors/*.json).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qp::testing {

// `relative` under the repository's data folder.
std::string DataPath(const std::string& relative);

// The vector file `file` (e.g. "tl.json"), parsed; throws when it does not parse.
nlohmann::json LoadVectors(const std::string& file);

}  // namespace qp::testing
