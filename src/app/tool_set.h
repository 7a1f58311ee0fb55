// The tool set: what the serve command puts into the MCP endpoint before starting it.
#pragma once

#include <string>

#include "common/error.h"
#include "mcp/server.h"
#include "tools/client.h"

namespace qp::app {

struct ToolSetOptions {
  bool dry = false;         // run the self-test instead of registering
  bool readOnly = false;    // leave out the tools that change the account (tg_send, tg_read)
  bool restricted = false;  // an allow list limits the dialogs (only the instructions mention it)
};

// The instructions that clients pass to the model: how to use the tools well, and what the
// options change.
std::string Instructions(const ToolSetOptions& options);

// Registers the Telegram tools with the server's identity (name, version, instructions), or with
// `dry` runs the self-test in their place. `client` must outlive `server`: the tool handlers are
// bound to it.
Status SetUpTools(mcp::McpServer& server, const tools::Client& client, ToolSetOptions options);

// Registers the Telegram tools on `server`, in order, each bound to `client`; with `readOnly`
// only the reading tools (tg_me, tg_dialogs, tg_dialog, tg_topics, tg_search), so the others are unknown.
Status RegisterTools(mcp::McpServer& server, const tools::Client& client, bool readOnly = false);

// Calls each tool handler once against the account and logs every answer. Fails when one of
// the first three checks fails; the draft and read checks are only logged. With `readOnly`
// they are skipped, each with an info line "Check SendDraft: SKIP" / "Check ReadHistory: SKIP"
// whose field reason says why.
Status RunSelfTest(const tools::Client& client, bool readOnly = false);

}  // namespace qp::app
