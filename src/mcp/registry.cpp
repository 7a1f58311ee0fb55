#include "mcp/registry.h"

#include "json/base64.h"
#include "json/writer.h"
#include "mcp/record.h"

namespace qp::mcp {

namespace {

struct CursorParams {
  std::string cursor;
  static std::span<const Field<CursorParams>> Fields() {
    static constexpr Field<CursorParams> kFields[] = {TextField("cursor", &CursorParams::cursor, "")};
    return kFields;
  }
};

struct CallParams {
  std::string name;
  static std::span<const Field<CallParams>> Fields() {
    static constexpr Field<CallParams> kFields[] = {TextField("name", &CallParams::name, "")};
    return kFields;
  }
};

}  // namespace

Result<std::optional<std::string>> ReadCursor(const json::Value* params) {
  Result<CursorParams> p = DecodeParams<CursorParams>(params, false);
  QP_TRY(p);
  if (p->cursor.empty()) return std::optional<std::string>();
  Result<std::string> decoded = json::Base64Decode(p->cursor);
  QP_TRY(decoded, "failed to decode cursor");
  return std::optional<std::string>(std::move(*decoded));
}

void ToolRegistry::Add(ToolEntry entry) {
  std::string name = entry.name;
  tools_.insert_or_assign(std::move(name), std::move(entry));
}

void ToolRegistry::Freeze() {
  rendered_.clear();
  for (const auto& [name, tool] : tools_) {
    json::Writer w;
    w.BeginObject().Key("description").String(tool.description);
    w.Key("inputSchema").Raw(tool.inputSchema).Key("name").String(tool.name).EndObject();
    rendered_.push_back(w.Take());
  }
}

Result<std::string> ToolRegistry::List(const json::Value* params) const {
  Result<std::optional<std::string>> after = ReadCursor(params);
  QP_TRY(after);
  size_t first = 0;
  if (*after) first = static_cast<size_t>(std::distance(tools_.begin(), tools_.upper_bound(**after)));
  std::string out = "{\"tools\":[";
  for (size_t i = first; i < rendered_.size(); ++i) {
    if (i > first) out.push_back(',');
    out.append(rendered_[i]);
  }
  out.append("]}");
  return out;
}

Result<std::string> ToolRegistry::Call(const json::Value* params) const {
  Result<CallParams> p = DecodeParams<CallParams>(params, true);
  QP_TRY(p);
  auto it = tools_.find(p->name);
  if (it == tools_.end()) return Error("unknown tool: " + p->name);
  Result<ToolResult> outcome = it->second.call(params->Find("arguments"));
  if (!outcome) return EncodeCallOutcome(ToolResult::Text(outcome.error().text), true);
  return EncodeCallOutcome(*outcome, false);
}

}  // namespace qp::mcp
