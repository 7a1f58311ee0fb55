// Argument records of the MCP test tools, shared by the endpoint's unit tests and the
// stand-alone test server: "echo" takes a required name and text, the others nothing.
#pragma once

#include <span>
#include <string>

#include "mcp/server.h"

namespace qp::mcp::test {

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

}  // namespace qp::mcp::test
