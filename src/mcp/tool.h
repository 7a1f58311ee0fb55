// What a tool handler returns and how the outcome of a tool call is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "mcp/output_schema.h"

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
  // Set when the one text item is the compact JSON of the tool's answer record: clients that
  // read "structuredContent" get that object as well.
  bool structured = false;

  static ToolResult Text(std::string text) { return {{ContentItem::Text(std::move(text))}}; }
  // The answer record `json` (a JSON object) as the one text item and as structured content.
  static ToolResult Json(std::string json) { return {{ContentItem::Text(std::move(json))}, true}; }
};

// A tool annotation as hosts read it: left out, false or true. Hosts take a left-out hint at its
// default (readOnlyHint false, destructiveHint true, idempotentHint false, openWorldHint true).
enum class Hint : uint8_t { kUnset, kFalse, kTrue };

struct ToolAnnotations {
  Hint readOnly = Hint::kUnset;
  Hint destructive = Hint::kUnset;
  Hint idempotent = Hint::kUnset;
  Hint openWorld = Hint::kUnset;
};

// What hosts read about a tool besides its name, description and input schema: a title to show,
// the annotations by which they decide whether to ask the person before a call, and the answer
// record that gives the tool's output schema.
struct ToolInfo {
  std::string_view title;
  ToolAnnotations annotations;
  std::span<const AnswerField> answer;  // empty: no output schema and no structured content
};

// Writes the "content" member (key and array) of a result.
void WriteContent(json::Writer& w, const ToolResult& result);

// A result written by itself: {"content":[...]} with no "isError".
std::string EncodeToolResult(const ToolResult& result);

// The result of a "tools/call" answer: {"content":[...],"isError":...}, and with `structured`
// the text item's JSON once more as "structuredContent".
std::string EncodeCallOutcome(const ToolResult& result, bool isError, bool structured = false);

}  // namespace qp::mcp
