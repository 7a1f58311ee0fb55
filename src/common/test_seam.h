#pragma once

// Test builds only: a duration in milliseconds from a test seam's environment variable, absent
// when the variable is unset, empty, not a whole number or not positive. Release builds never
// read the environment for timings.

#include <chrono>
#include <cstdlib>
#include <optional>

namespace qp {

inline std::optional<std::chrono::milliseconds> TestSeamMilliseconds(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace qp
