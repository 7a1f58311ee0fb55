/*
 * Moves the members of a parsed JSON object into typed slots, and writes the schema that describes
 * such an object. Decoding looks up a slot for each member in the input, so a field the input
 * lacks is not noticed here, even one marked required. The schema side only announces the
 * requirement to clients.
 */
#include "mcp/record.h"

#include "json/writer.h"

namespace qp::mcp {

namespace {

// Type names for error texts; they differ from those of SchemaType, as in int64 against integer.
const char* TypeName(FieldType type) {
  switch (type) {
    case FieldType::kString: return "string";
    case FieldType::kInt64: return "int64";
    case FieldType::kBool: return "bool";
  }
  return "value";
}

const char* SchemaType(FieldType type) {
  switch (type) {
    case FieldType::kString: return "string";
    case FieldType::kInt64: return "integer";
    case FieldType::kBool: return "boolean";
  }
  return "string";
}

// A number is quoted as it was written, so 2.5 for an integer field "offset" gives: cannot
// unmarshal number 2.5 into field "offset" of type int64.
Error WrongType(const json::Value& v, const FieldSlot& slot) {
  std::string what = json::KindName(v.kind);
  if (v.kind == json::Kind::kNumber) what += " " + v.text;
  std::string text = "cannot unmarshal " + what + " into field \"";
  text.append(slot.key).append("\" of type ").append(TypeName(slot.type));
  return Error(ErrorKind::kUsage, std::move(text));
}

// The target is an untyped pointer cast by slot.type alone, so the two must agree. The value's
// kind is checked before the write, so a mismatch leaves the target as it was.
Status Assign(const json::Value& v, const FieldSlot& slot) {
  if (v.IsNull()) return Status::Ok();
  switch (slot.type) {
    case FieldType::kString:
      if (!v.IsString()) return WrongType(v, slot);
      *static_cast<std::string*>(slot.target) = v.text;
      break;
    case FieldType::kInt64:
      if (!v.IsInt()) return WrongType(v, slot);
      *static_cast<int64_t*>(slot.target) = v.integer;
      break;
    case FieldType::kBool:
      if (v.kind != json::Kind::kBool) return WrongType(v, slot);
      *static_cast<bool*>(slot.target) = v.boolean;
      break;
  }
  return Status::Ok();
}

}  // namespace

Status DecodeObject(const json::Value& object, std::span<const FieldSlot> slots) {
  if (!object.IsObject()) {
    return Error(ErrorKind::kUsage,
                 std::string("cannot unmarshal ") + json::KindName(object.kind) + " into an object");
  }
  for (const json::Member& m : object.members) {
    const FieldSlot* match = nullptr;
    // The exact pass runs over all slots before the case-folding one; in a single pass, an earlier
    // slot differing only in case would take a member meant for a later one.
    for (const FieldSlot& s : slots) {
      if (m.key == s.key) {
        match = &s;
        break;
      }
    }
    if (!match) {
      for (const FieldSlot& s : slots) {
        if (json::EqualFold(m.key, s.key)) {
          match = &s;
          break;
        }
      }
    }
    if (!match) continue;
    // Stops at the first bad member; slots filled before it keep their new values.
    QP_TRY(Assign(m.value, *match));
  }
  return Status::Ok();
}

std::string BuildInputSchema(std::span<const FieldInfo> fields) {
  json::Writer w;
  w.BeginObject().Key("$schema").String("https://json-schema.org/draft/2020-12/schema");
  w.Key("properties").BeginObject();
  bool anyRequired = false;
  for (const FieldInfo& f : fields) {
    w.Key(f.key).BeginObject().Key("type").String(SchemaType(f.type));
    w.Key("description").String(f.description).EndObject();
    anyRequired = anyRequired || f.required;
  }
  w.EndObject().Key("type").String("object");
  if (anyRequired) {
    w.Key("required").BeginArray();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].required) continue;
      bool seen = false;  // each key once
      // Looks back for an earlier required field with the same key: required a, b, a gives
      // ["a","b"].
      for (size_t k = 0; k < i; ++k) seen = seen || (fields[k].required && fields[k].key == fields[i].key);
      if (!seen) w.String(fields[i].key);
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace qp::mcp
