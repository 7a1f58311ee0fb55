// A stand-alone MCP server over standard input and output with two test tools, for protocol
// tests and the SDK interop check without Telegram: "echo" answers its name and text joined,
// "fail" always returns a handler error. Exits 0 once input has ended and all is answered.
#include "mcp/server.h"
#include "mcp/test_records.h"

#include <cstdio>
#include <span>
#include <string>

namespace {

using qp::mcp::test::EchoArguments;
using qp::mcp::test::NoArguments;

}  // namespace

int main() {
  using namespace qp::mcp;
  McpServer server(LineTransport(0, 1));
  qp::Status added = server.AddTool("echo", "Echo name and text", [](EchoArguments a) -> qp::Result<ToolResult> {
    return ToolResult::Text(a.name + a.text);
  });
  if (added) {
    added = server.AddTool("fail", "Always fails", [](NoArguments) -> qp::Result<ToolResult> {
      return qp::Error("failed on purpose");
    });
  }
  qp::Status started = added ? server.Start() : added;
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  server.WaitUntilDone();
  return 0;
}
