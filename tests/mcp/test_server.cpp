// A stand-alone MCP server over standard input and output with two test tools, for protocol
// tests and the SDK interop check without Telegram: "echo" answers its name and text joined,
// "fail" always returns a handler error. Exits 0 once input has ended and all is answered.
#include "mcp/server.h"

#include <cstdio>
#include <span>
#include <string>

namespace {

using qp::mcp::Field;
using qp::mcp::TextField;

// The test tools' records: "echo" takes a required name and text, the others nothing.
struct EchoArguments {
  std::string name;
  std::string text;

  static std::span<const Field<EchoArguments>> Fields() {
    static constexpr Field<EchoArguments> kFields[] = {
        TextField("name", &EchoArguments::name, "Name of the dialog", true),
        TextField("text", &EchoArguments::text, "Plain text of the message", true),
    };
    return kFields;
  }
};

struct NoArguments {
  static std::span<const Field<NoArguments>> Fields() { return {}; }
};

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
