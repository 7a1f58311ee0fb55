// Shared checks of the MCP fuzz targets.
#pragma once

#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "mcp/registry.h"
#include "tools/arguments.h"

namespace qp::mcp::fuzz {

using tools::DialogsArguments;
using tools::DraftArguments;
using tools::EmptyArguments;
using tools::HistoryArguments;
using tools::ReadArguments;
using tools::TopicsArguments;

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// Everything written must read back as JSON.
inline void RequireReadable(const std::string& written) { Require(json::Parse(written).has_value()); }

// The registry with the program's argument records; every handler answers with its record's
// fields so decoding reaches the writer.
inline const ToolRegistry& Tools() {
  static const ToolRegistry registry = [] {
    ToolRegistry r;
    r.Add(MakeToolEntry("tg_me", "", [](EmptyArguments) -> Result<ToolResult> { return ToolResult::Text("{}"); }));
    r.Add(MakeToolEntry("tg_dialogs", "", [](DialogsArguments a) -> Result<ToolResult> {
      return ToolResult::Text(a.offset + (a.onlyUnread ? "1" : "0"));
    }));
    r.Add(MakeToolEntry("tg_dialog", "", [](HistoryArguments a) -> Result<ToolResult> {
      if (a.offset < 0) return Error("negative <" + a.name + ">");
      return ToolResult::Text(a.name + std::to_string(a.offset) + std::to_string(a.thread));
    }));
    r.Add(MakeToolEntry("tg_topics", "", [](TopicsArguments a) -> Result<ToolResult> {
      return ToolResult::Text(a.name + a.offset);
    }));
    r.Add(MakeToolEntry("tg_send", "", [](DraftArguments a) -> Result<ToolResult> {
      return ToolResult::Text(a.name + a.text + std::to_string(a.thread) + std::to_string(a.replyTo));
    }));
    r.Add(MakeToolEntry("tg_read", "", [](ReadArguments a) -> Result<ToolResult> { return ToolResult::Text(a.name + std::to_string(a.thread)); }));
    r.Freeze();
    return r;
  }();
  return registry;
}

}  // namespace qp::mcp::fuzz
