// What a tool handler returns and how the outcome of a tool call is written.
#pragma once

#include <string>
#include <vector>

#include "json/writer.h"

namespace qp::mcp {

// One content item of a tool result. This program only uses the type "text".
struct ContentItem {
  std::string type;
  std::string text;

  static ContentItem Text(std::string text) { return {"text", std::move(text)}; }
};

// A handler's successful outcome: an ordered list of content items.
struct ToolResult {
  std::vector<ContentItem> content;

  static ToolResult Text(std::string text) { return {{ContentItem::Text(std::move(text))}}; }
};

// Writes the "content" member (key and array) of a result.
void WriteContent(json::Writer& w, const ToolResult& result);

// A result written by itself: {"content":[...]} with no "isError".
std::string EncodeToolResult(const ToolResult& result);

// The result of a "tools/call" answer: {"content":[...],"isError":...}.
std::string EncodeCallOutcome(const ToolResult& result, bool isError);

}  // namespace qp::mcp
