// Argument records: plain structs that describe their fields once (JSON key, type, description,
// required mark). From that description the registry builds a tool's input schema and decodes a
// call's "arguments" into a fresh, zeroed record. The endpoint reads method params the same way.
//
//   struct ReadArguments {
//     std::string name;
//     static std::span<const Field<ReadArguments>> Fields() {
//       static constexpr Field<ReadArguments> kFields[] = {
//           TextField("name", &ReadArguments::name, "Name of the dialog")};
//       return kFields;
//     }
//   };
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/reader.h"

namespace qp::mcp {

enum class FieldType : uint8_t { kString, kInt64, kBool };

template <class R>
struct Field {
  std::string_view key;
  std::string_view description;
  bool required;
  FieldType type;
  std::string R::*text = nullptr;
  int64_t R::*integer = nullptr;
  bool R::*flag = nullptr;
};

template <class R>
constexpr Field<R> TextField(std::string_view key, std::string R::*member,
                             std::string_view description, bool required = false) {
  return {key, description, required, FieldType::kString, member, nullptr, nullptr};
}
template <class R>
constexpr Field<R> IntField(std::string_view key, int64_t R::*member, std::string_view description,
                            bool required = false) {
  return {key, description, required, FieldType::kInt64, nullptr, member, nullptr};
}
template <class R>
constexpr Field<R> BoolField(std::string_view key, bool R::*member, std::string_view description,
                             bool required = false) {
  return {key, description, required, FieldType::kBool, nullptr, nullptr, member};
}

// A record type usable as tool arguments or method params.
template <class R>
concept ArgumentRecord = std::default_initializable<R> && requires {
  { R::Fields() } -> std::convertible_to<std::span<const Field<R>>>;
};

// Type-independent views of a record's fields.
struct FieldInfo {
  std::string_view key;
  std::string_view description;
  FieldType type;
  bool required;
};
struct FieldSlot {
  std::string_view key;
  FieldType type;
  void* target;  // std::string*, int64_t* or bool* according to type
};

// Decodes the members of `object` into the slots: each member goes to the field whose key it
// matches (written exactly like it first, else in other letter case); unmatched members are
// ignored, null members leave their field as it is, a later duplicate overwrites an earlier one.
// Fails on a non-object or a member of the wrong type; the text has no prefix.
Status DecodeObject(const json::Value& object, std::span<const FieldSlot> slots);

// The JSON Schema (draft 2020-12) of a record, compact, members in the fixed order.
std::string BuildInputSchema(std::span<const FieldInfo> fields);

template <ArgumentRecord R>
std::vector<FieldInfo> FieldInfosOf() {
  std::vector<FieldInfo> out;
  for (const Field<R>& f : R::Fields()) out.push_back({f.key, f.description, f.type, f.required});
  return out;
}

// Decodes `value` into a fresh, zeroed record.
template <ArgumentRecord R>
Result<R> DecodeRecord(const json::Value& value) {
  R record{};
  std::vector<FieldSlot> slots;
  for (const Field<R>& f : R::Fields()) {
    void* target = f.text ? static_cast<void*>(&(record.*f.text))
                   : f.integer ? static_cast<void*>(&(record.*f.integer))
                               : static_cast<void*>(&(record.*f.flag));
    slots.push_back({f.key, f.type, target});
  }
  QP_TRY(DecodeObject(value, slots));
  return record;
}

// Method params: absent or null params give a zeroed record when optional and fail when
// required; failures carry the prefix "failed to unmarshal arguments".
template <ArgumentRecord R>
Result<R> DecodeParams(const json::Value* params, bool required) {
  if (!params) {
    if (required) {
      return Wrap("failed to unmarshal arguments", Error(ErrorKind::kUsage, "unexpected end of JSON input"));
    }
    return R{};
  }
  Result<R> r = DecodeRecord<R>(*params);
  QP_TRY(r, "failed to unmarshal arguments");
  return r;
}

}  // namespace qp::mcp
