#include "mcp/registry.h"

#include "json/base64.h"
#include "json/writer.h"
#include "mcp/record.h"

namespace qp::mcp {

namespace {

struct ListParams {
  std::string cursor;
  static std::span<const Field<ListParams>> Fields() {
    static constexpr Field<ListParams> kFields[] = {TextField("cursor", &ListParams::cursor, "")};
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
  Result<ListParams> p = DecodeParams<ListParams>(params, false);
  if (!p) return std::move(p).error();
  size_t first = 0;
  if (!p->cursor.empty()) {
    Result<std::string> after = json::Base64Decode(p->cursor);
    if (!after) return Wrap("failed to decode cursor", std::move(after).error());
    auto it = tools_.upper_bound(*after);
    first = static_cast<size_t>(std::distance(tools_.begin(), it));
  }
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
  if (!p) return std::move(p).error();
  auto it = tools_.find(p->name);
  if (it == tools_.end()) return Error("unknown tool: " + p->name);
  Result<ToolResult> outcome = it->second.call(params->Find("arguments"));
  if (!outcome) return EncodeCallOutcome(ToolResult::Text(outcome.error().text), true);
  return EncodeCallOutcome(*outcome, false);
}

}  // namespace qp::mcp
