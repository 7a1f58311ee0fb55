#include "app/tool_set.h"

namespace qp::app {

Status RunSelfTest(const telegram::Client& client) {
  return Error("configuration self-test is not available in this build");
}

}  // namespace qp::app
