#include "mcp/message.h"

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

Message Classify(std::string_view line) {
  Message m;
  auto parsed = json::Parse(line);
  if (!parsed) return m;
  m.document = std::make_unique<json::Value>(std::move(*parsed));
  const json::Value& root = *m.document;
  if (root.IsObject()) {
    const json::Value* id = root.Find("id");
    const json::Value* jsonrpc = root.Find("jsonrpc");
    const json::Value* method = root.Find("method");
    bool idInt = id && id->IsInt();
    bool named = jsonrpc && jsonrpc->IsString() && method && method->IsString();
    if (named && (idInt || !Present(id))) {
      m.kind = idInt ? MessageKind::kRequest : MessageKind::kNotification;
      m.id = idInt ? id->integer : 0;
      m.jsonrpc = jsonrpc->text;
      m.method = method->text;
      const json::Value* params = root.Find("params");
      m.params = Present(params) ? params : nullptr;
      return m;
    }
    if (idInt && jsonrpc && jsonrpc->IsString() && Present(root.Find("result"))) {
      m.kind = MessageKind::kResponse;
      m.id = id->integer;
      m.jsonrpc = jsonrpc->text;
      return m;
    }
  } else if (!root.IsNull()) {
    return m;
  }
  if (IsErrorObject(root)) m.kind = MessageKind::kErrorObject;
  return m;
}

}  // namespace qp::mcp
