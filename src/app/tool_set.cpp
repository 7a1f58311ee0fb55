#include "app/tool_set.h"

namespace qp::app {

Status SetUpTools(mcp::McpServer& server, const telegram::Client& client, bool dry) {
  if (dry) return RunSelfTest(client);
  return RegisterTools(server, client);
}

Status RegisterTools(mcp::McpServer& server, const telegram::Client& client) {
  // One AddTool call per tool, each failure behind the tool's prefix, lands with the tools.
  return {};
}

}  // namespace qp::app
