// The MCP endpoint: JSON-RPC 2.0 over a LineTransport, one message per line.
//
// Start() installs the methods and starts a reader thread; every request then runs in a thread
// of its own and its answer is written as one whole line, in completion order. Tools are
// registered with AddTool before Start.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "mcp/record.h"
#include "mcp/registry.h"
#include "mcp/tool.h"
#include "mcp/transport.h"

namespace qp::mcp {

class McpServer {
 public:
  explicit McpServer(LineTransport transport);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Registers a tool (see MakeToolEntry for the handler's shape); a tool of the same name is
  // replaced. Fails only once the server has started.
  template <class Handler>
  Status AddTool(std::string name, std::string description, Handler handler);

  // Starts serving in the background and returns at once. A second call fails with
  // "server is already running".
  Status Start();

  // Blocks until input has ended and every request already taken has been answered. Returns at
  // once when the server was never started.
  void WaitUntilDone();

 private:
  struct Core;
  Status AddEntry(ToolEntry entry);

  std::shared_ptr<Core> core_;
};

template <class Handler>
Status McpServer::AddTool(std::string name, std::string description, Handler handler) {
  return AddEntry(MakeToolEntry(std::move(name), std::move(description), std::move(handler)));
}

}  // namespace qp::mcp
