/*
 * Writes a table of answer fields as JSON Schema text through one writer that the helpers share,
 * so members come out in the order of the calls. WriteProperty and WriteMembers call each other,
 * which lets objects and lists nest as deep as the table does. WriteMembers adds to an object its
 * caller has begun and must end.
 */
#include "mcp/output_schema.h"

#include "json/writer.h"

namespace qp::mcp {

namespace {

void WriteMembers(json::Writer& w, std::span<const AnswerField> fields);

void WriteProperty(json::Writer& w, const AnswerField& f) {
  w.Key(f.key).BeginObject();
  switch (f.type) {
    case AnswerType::kString: w.Key("type").String("string"); break;
    case AnswerType::kInt64: w.Key("type").String("integer"); break;
    case AnswerType::kBool: w.Key("type").String("boolean"); break;
    case AnswerType::kObject: w.Key("type").String("object"); break;
    case AnswerType::kObjectList: w.Key("type").String("array"); break;
  }
  w.Key("description").String(f.description);
  if (f.type == AnswerType::kObject) WriteMembers(w, f.members);
  if (f.type == AnswerType::kObjectList) {
    // The members describe one element, so they go under "items" and not beside the type "array".
    w.Key("items").BeginObject().Key("type").String("object");
    WriteMembers(w, f.members);
    w.EndObject();
  }
  w.EndObject();
}

void WriteProperties(json::Writer& w, std::span<const AnswerField> fields) {
  w.Key("properties").BeginObject();
  for (const AnswerField& f : fields) WriteProperty(w, f);
  w.EndObject();
}

// "required", when a member is always written.
void WriteRequired(json::Writer& w, std::span<const AnswerField> fields) {
  bool any = false;
  for (const AnswerField& f : fields) {
    if (f.presence != kAlways) continue;
    // Opened at the first kAlways member, so a table without one gets no "required" key.
    if (!any) w.Key("required").BeginArray();
    any = true;
    w.String(f.key);
  }
  if (any) w.EndArray();
}

void WriteMembers(json::Writer& w, std::span<const AnswerField> fields) {
  WriteProperties(w, fields);
  WriteRequired(w, fields);
}

}  // namespace

std::string BuildOutputSchema(std::span<const AnswerField> fields) {
  json::Writer w;
  w.BeginObject().Key("$schema").String("https://json-schema.org/draft/2020-12/schema");
  // WriteMembers would not do here: "type" stands between "properties" and "required" at the top
  // level.
  WriteProperties(w, fields);
  w.Key("type").String("object");
  WriteRequired(w, fields);
  w.EndObject();
  return w.Take();
}

}  // namespace qp::mcp
