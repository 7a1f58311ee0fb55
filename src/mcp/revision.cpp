/*
 * Converts revisions to version texts and back by mirrored index: the enum runs oldest first, the
 * name table newest first.
 */
#include "mcp/revision.h"

namespace qp::mcp {

std::string_view RevisionName(Revision r) {
  return kRevisionNames[kRevisionNames.size() - 1 - static_cast<size_t>(r)];
}

std::optional<Revision> ParseRevision(std::string_view name) {
  for (size_t i = 0; i < kRevisionNames.size(); ++i) {
    // "2025-11-25" at index 1 gives 5 - 1 - 1 = 3, k20251125.
    if (kRevisionNames[i] == name) return static_cast<Revision>(kRevisionNames.size() - 1 - i);
  }
  return std::nullopt;
}

}  // namespace qp::mcp
