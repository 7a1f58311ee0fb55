/*
 * Holds the tools in a map ordered by name, answers list requests from texts rendered in Freeze,
 * and runs calls through the function stored in each entry. Freeze must follow the last Add: List
 * takes its start position from the map but its texts from the rendered lists, so the two have to
 * match. A fault in the request fails the method, while a failing tool gives a normal result
 * marked as an error, unless the call was cancelled.
 */
#include "mcp/registry.h"

#include "json/base64.h"
#include "json/writer.h"
#include "mcp/record.h"

namespace qp::mcp {

namespace {

// The description is empty because this record is only decoded, not turned into a schema.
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
  // Absent params, a missing or null cursor and an empty one all end here and start the list at
  // its beginning.
  if (p->cursor.empty()) return std::optional<std::string>();
  Result<std::string> decoded = json::Base64Decode(p->cursor);
  if (!decoded) return Wrap("failed to decode cursor", Error(ErrorKind::kUsage, decoded.error().text));
  return std::optional<std::string>(std::move(*decoded));
}

void ToolRegistry::Add(ToolEntry entry) {
  // A copy, so that the stored entry keeps the name RenderTool later reads.
  std::string name = entry.name;
  tools_.insert_or_assign(std::move(name), std::move(entry));
}

namespace {

void WriteHint(json::Writer& w, std::string_view key, Hint hint) {
  if (hint != Hint::kUnset) w.Key(key).Bool(hint == Hint::kTrue);
}

// One entry of "tools/list" as `revision` has it. The members stay in name order, as the first
// three always were.
std::string RenderTool(const ToolEntry& tool, Revision revision) {
  json::Writer w;
  w.BeginObject();
  const ToolAnnotations& a = tool.annotations;
  // Without this test a tool with no hints would show an empty "annotations" object.
  const bool annotated = a.readOnly != Hint::kUnset || a.destructive != Hint::kUnset ||
                         a.idempotent != Hint::kUnset || a.openWorld != Hint::kUnset;
  if (HasAnnotations(revision) && annotated) {
    w.Key("annotations").BeginObject();
    WriteHint(w, "readOnlyHint", a.readOnly);
    WriteHint(w, "destructiveHint", a.destructive);
    WriteHint(w, "idempotentHint", a.idempotent);
    WriteHint(w, "openWorldHint", a.openWorld);
    w.EndObject();
  }
  w.Key("description").String(tool.description);
  // The schema is JSON already; String would turn it into a quoted text.
  w.Key("inputSchema").Raw(tool.inputSchema).Key("name").String(tool.name);
  if (HasOutputSchemas(revision)) {
    if (!tool.outputSchema.empty()) w.Key("outputSchema").Raw(tool.outputSchema);
    if (!tool.title.empty()) w.Key("title").String(tool.title);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

void ToolRegistry::Freeze() {
  // The index is the numeric value of the Revision, and List indexes the same way, so the
  // enumerators must count up from 0 in step with the array.
  for (size_t r = 0; r < rendered_.size(); ++r) {
    rendered_[r].clear();
    for (const auto& [name, tool] : tools_) rendered_[r].push_back(RenderTool(tool, static_cast<Revision>(r)));
  }
}

Result<std::string> ToolRegistry::List(const json::Value* params, Revision revision) const {
  Result<std::optional<std::string>> after = ReadCursor(params);
  QP_TRY(after);
  size_t first = 0;
  // Starts at the first name after the cursor, which need not name an existing tool. With
  // tg_dialog, tg_dialogs, tg_me, tg_read and tg_send, the cursor tg_me gives 3.
  if (*after) first = static_cast<size_t>(std::distance(tools_.begin(), tools_.upper_bound(**after)));
  const std::vector<std::string>& rendered = rendered_[static_cast<size_t>(revision)];
  std::string out = "{\"tools\":[";
  for (size_t i = first; i < rendered.size(); ++i) {
    if (i > first) out.push_back(',');
    out.append(rendered[i]);
  }
  out.append("]}");
  return out;
}

Result<std::string> ToolRegistry::Call(const json::Value* params, Revision revision, std::stop_token stop) const {
  Result<CallParams> p = DecodeParams<CallParams>(params, true);
  QP_TRY(p);
  auto it = tools_.find(p->name);
  if (it == tools_.end()) return Error(ErrorKind::kUsage, "unknown tool: " + p->name);
  const ToolEntry& tool = it->second;
  auto cancelled = [] { return Error(ErrorKind::kCancelled, std::string(kCancelledText)); };
  if (stop.stop_requested()) return cancelled();
  // params is not null here, since DecodeParams has failed for a null pointer.
  Result<ToolResult> outcome = tool.call(params->Find("arguments"), stop);
  if (!outcome) {
    // Once a stop is requested, any failure is reported as the cancellation and the handler's own
    // text is dropped; a success passes through below.
    if (stop.stop_requested()) return cancelled();
    return EncodeCallOutcome(ToolResult::Text(outcome.error().text), true);
  }
  const bool structured = HasOutputSchemas(revision) && !tool.outputSchema.empty() && outcome->structured &&
                          outcome->content.size() == 1;
  return EncodeCallOutcome(*outcome, false, structured);
}

}  // namespace qp::mcp
