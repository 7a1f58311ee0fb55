/*
 * Writes a tool's result as JSON text, with both encoders sharing WriteContent for the content
 * array.
 */
#include "mcp/tool.h"

namespace qp::mcp {

void WriteContent(json::Writer& w, const ToolResult& result) {
  w.Key("content").BeginArray();
  for (const ContentItem& item : result.content) {
    w.BeginObject().Key("text").String(item.text).Key("type").String(item.type).EndObject();
  }
  w.EndArray();
}

std::string EncodeToolResult(const ToolResult& result) {
  json::Writer w;
  w.BeginObject();
  WriteContent(w, result);
  w.EndObject();
  return w.Take();
}

std::string EncodeCallOutcome(const ToolResult& result, bool isError, bool structured) {
  json::Writer w;
  w.BeginObject();
  WriteContent(w, result);
  w.Key("isError").Bool(isError);
  // Requires at least one content item; its text goes in raw rather than as a string, so it must
  // itself be JSON.
  if (structured) w.Key("structuredContent").Raw(result.content.front().text);
  w.EndObject();
  return w.Take();
}

}  // namespace qp::mcp
