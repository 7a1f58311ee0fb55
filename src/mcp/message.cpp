/*
 * Sorts one input line into a JSON-RPC message kind. Classify parses the line and tries the shapes
 * in turn; the kind stays undecodable when parsing fails or no shape fits. The parsed tree travels
 * inside the Message, since params points into it.
 */
#include "mcp/message.h"

#include "json/writer.h"

namespace qp::mcp {

namespace {

bool Present(const json::Value* v) { return v && !v->IsNull(); }

// Optional member of the error-object kind: absent or null, or of the expected shape.
bool OptionalIs(const json::Value* v, bool (*fits)(const json::Value&)) {
  return !Present(v) || fits(*v);
}

bool IsErrorObject(const json::Value& root) {
  auto isInt = [](const json::Value& v) { return v.IsInt(); };
  auto isString = [](const json::Value& v) { return v.IsString(); };
  if (root.IsNull()) return true;
  if (!OptionalIs(root.Find("id"), isInt) || !OptionalIs(root.Find("jsonrpc"), isString)) return false;
  const json::Value* error = root.Find("error");
  if (!Present(error)) return true;
  if (!error->IsObject()) return false;
  return OptionalIs(error->Find("code"), isInt) && OptionalIs(error->Find("message"), isString);
}

}  // namespace

std::optional<std::string> RequestIdOf(const json::Value& id) {
  if (id.IsInt()) return std::to_string(id.integer);
  if (id.IsString()) return json::Writer().String(id.text).Take();
  return std::nullopt;
}

Message Classify(std::string_view line) {
  Message m;
  auto parsed = json::Parse(line);
  if (!parsed) return m;
  // On the heap the tree keeps its address when the Message is moved, so params stays valid.
  m.document = std::make_unique<json::Value>(std::move(*parsed));
  const json::Value& root = *m.document;
  if (root.IsObject()) {
    const json::Value* id = root.Find("id");
    const json::Value* jsonrpc = root.Find("jsonrpc");
    const json::Value* method = root.Find("method");
    bool idInt = id && id->IsInt();
    bool idValid = idInt || (id && id->IsString());
    bool named = jsonrpc && jsonrpc->IsString() && method && method->IsString();
    // A null id counts as absent and makes a notification. An id of 1.5 fits neither kind, and
    // IsErrorObject refuses it too.
    if (named && (idValid || !Present(id))) {
      m.kind = idValid ? MessageKind::kRequest : MessageKind::kNotification;
      if (idValid) m.id = *RequestIdOf(*id);
      m.jsonrpc = jsonrpc->text;
      m.method = method->text;
      const json::Value* params = root.Find("params");
      m.params = Present(params) ? params : nullptr;
      return m;
    }
    // Only an integer id marks a response; one with a string id ends up undecodable.
    if (idInt && jsonrpc && jsonrpc->IsString() && Present(root.Find("result"))) {
      m.kind = MessageKind::kResponse;
      m.id = std::to_string(id->integer);
      m.jsonrpc = jsonrpc->text;
      return m;
    }
  } else if (!root.IsNull()) {
    return m;
  }
  // Every member is optional here, so even {} or a bare null becomes an error object.
  if (IsErrorObject(root)) m.kind = MessageKind::kErrorObject;
  return m;
}

}  // namespace qp::mcp
