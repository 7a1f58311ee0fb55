// The tool set: what the serve command puts into the MCP endpoint before starting it.
#pragma once

#include "common/error.h"
#include "mcp/server.h"
#include "tools/client.h"

namespace qp::app {

// Registers the Telegram tools, or with `dry` runs the self-test in their place. `client`
// must outlive `server`: the tool handlers are bound to it.
Status SetUpTools(mcp::McpServer& server, const tools::Client& client, bool dry);

// Registers the five Telegram tools on `server`, in order, each bound to `client`.
Status RegisterTools(mcp::McpServer& server, const tools::Client& client);

// Calls each tool handler once against the account and logs every answer. Fails when one of
// the first three checks fails; the draft and read checks are only logged.
Status RunSelfTest(const tools::Client& client);

}  // namespace qp::app
