// Answer records: the JSON object a tool answers with, described once as a constant table of its
// members, as argument records describe their fields (record.h). From the table the registry
// builds the tool's "outputSchema"; clients check each answer's "structuredContent" against it.
//
//   inline constexpr mcp::AnswerField kDraftAnswer[] = {
//       mcp::AnswerBool("success", "Whether Telegram saved the draft", mcp::kAlways)};
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qp::mcp {

enum class AnswerType : uint8_t { kString, kInt64, kBool, kObject, kObjectList };

// Whether a member is in every answer ("required" in the schema) or left out when empty.
enum class Presence : uint8_t { kWhenSet, kAlways };
inline constexpr Presence kAlways = Presence::kAlways;
inline constexpr Presence kWhenSet = Presence::kWhenSet;

struct AnswerField {
  std::string_view key;
  AnswerType type;
  std::string_view description;
  Presence presence;
  std::span<const AnswerField> members;  // kObject: its members; kObjectList: each element's
};

constexpr AnswerField AnswerText(std::string_view key, std::string_view description, Presence p) {
  return {key, AnswerType::kString, description, p, {}};
}
constexpr AnswerField AnswerInt(std::string_view key, std::string_view description, Presence p) {
  return {key, AnswerType::kInt64, description, p, {}};
}
constexpr AnswerField AnswerBool(std::string_view key, std::string_view description, Presence p) {
  return {key, AnswerType::kBool, description, p, {}};
}
constexpr AnswerField AnswerObject(std::string_view key, std::span<const AnswerField> members,
                                   std::string_view description, Presence p) {
  return {key, AnswerType::kObject, description, p, members};
}
constexpr AnswerField AnswerList(std::string_view key, std::span<const AnswerField> members,
                                 std::string_view description, Presence p) {
  return {key, AnswerType::kObjectList, description, p, members};
}

// The JSON Schema (draft 2020-12) of an answer record, compact, in the order of input schemas:
// "$schema", "properties" (each member with "type" and "description", objects with their own
// "properties" and "required", lists with "items"), "type" "object" and "required" (the
// kAlways members, when any). Members
// beyond the listed ones are allowed, so an answer may grow without breaking a client.
std::string BuildOutputSchema(std::span<const AnswerField> fields);

}  // namespace qp::mcp
