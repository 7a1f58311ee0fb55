// The MCP endpoint: JSON-RPC 2.0 over a LineTransport, one message per line.
//
// Start() installs the methods and starts a reader thread. Tool calls run on a bounded pool of
// worker threads fed by a bounded queue; a tool call that finds the queue full is refused at
// once with the error "server busy", so the reader never waits for a call to end. Every other
// method is answered from memory by the reader itself, so pings, initialize, tools/list and
// cancellations are never held up by tool calls. The only wait left to the reader is writing an
// answer: a client that stops reading its answers holds up its own input, and nothing piles up.
// Each answer is written as one whole line, in completion order. Tools are registered with
// AddTool before Start.
//
// Two eras of clients are served side by side (revision.h). A request whose params._meta names
// a protocol version is served on its own at that version, with the JSON-RPC error codes of
// the 2026-07-28 revision; any other request is served at the version that the last
// "initialize" settled (2024-11-05 until one does), with the code -32000 for every error.
// A cancelled tool call stops at its next step and is answered with "request cancelled".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "mcp/record.h"
#include "mcp/registry.h"
#include "mcp/tool.h"
#include "mcp/transport.h"

namespace qp::mcp {

class McpServer {
 public:
  // Tool calls are mostly waiting for the network: this many run at once, and this many more
  // wait in the queue; beyond that a call is answered with kBusy.
  static constexpr size_t kWorkers = 16;
  static constexpr size_t kQueued = 256;
  static constexpr std::string_view kBusy = "server busy: too many tool calls at once, try again later";

  explicit McpServer(LineTransport transport);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Registers a tool (see MakeToolEntry for the handler's shape and `info`); a tool of the same
  // name is replaced. Fails only once the server has started.
  template <class Handler>
  Status AddTool(std::string name, std::string description, Handler handler, ToolInfo info = {});

  // What clients of the revisions after 2024-11-05 learn of the server (revision.h): its name
  // and version, and instructions for the model (left out when empty). Before Start. A
  // 2024-11-05 client always sees an empty name and version and no instructions.
  struct Identity {
    std::string name;
    std::string version;
    std::string instructions;
  };
  void SetIdentity(Identity identity);

  // Starts serving in the background and returns at once. A second call fails with
  // "server is already running".
  Status Start();

  // Blocks until input has ended and every request already taken has been answered, and joins
  // every thread of the server. Returns at once when the server was never started.
  void WaitUntilDone();

 private:
  struct Core;
  Status AddEntry(ToolEntry entry);

  std::shared_ptr<Core> core_;
};

template <class Handler>
Status McpServer::AddTool(std::string name, std::string description, Handler handler, ToolInfo info) {
  return AddEntry(MakeToolEntry(std::move(name), std::move(description), std::move(handler), info));
}

}  // namespace qp::mcp
