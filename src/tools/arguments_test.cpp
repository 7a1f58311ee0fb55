/*
 * Pins the JSON input schemas that BuildInputSchema derives from the argument records, as exact
 * text. Each case turns a record's Fields() table into a list of FieldInfo through FieldInfosOf
 * and pairs that list with the expected document. A changed key, type, description or required
 * mark in a listed record therefore fails here until the expected text is changed with it.
 */
#include "tools/arguments.h"

#include <gtest/gtest.h>

#include "mcp/registry.h"

namespace qp::tools {
namespace {

using mcp::BuildInputSchema;
using mcp::FieldInfo;
using mcp::FieldInfosOf;

// The comparison is on text, not on parsed JSON, so order counts: properties follow the order of
// the record's table, and "required" comes after "type". DraftArguments, for example, marks two of
// its four fields as required and so ends in "required":["name","text"].
TEST(InputSchema, EveryRecord) {
  // A record with no required field has no "required" member at all, as with ReadArguments, while
  // "properties" is written even when it is empty.
  const std::pair<std::vector<FieldInfo>, std::string> cases[] = {
      {FieldInfosOf<EmptyArguments>(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{},"type":"object"})"},
      {FieldInfosOf<DialogsArguments>(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
       R"("offset":{"type":"string","description":"Offset for continuation"},)"
       R"("only_unread":{"type":"boolean","description":"Include only dialogs with unread mark"}},)"
       R"("type":"object"})"},
      {FieldInfosOf<HistoryArguments>(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
       R"("name":{"type":"string","description":"Name of the dialog"},)"
       R"("offset":{"type":"integer","description":"Offset for continuation"},)"
       R"("thread":{"type":"integer","description":"Topic ID or message ID of a thread"}},)"
       R"("type":"object","required":["name"]})"},
      {FieldInfosOf<TopicsArguments>(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
       R"("name":{"type":"string","description":"Name of the dialog"},)"
       R"("offset":{"type":"string","description":"Offset for continuation"}},)"
       R"("type":"object","required":["name"]})"},
      {FieldInfosOf<DraftArguments>(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
       R"("name":{"type":"string","description":"Name of the dialog"},)"
       R"("text":{"type":"string","description":"Plain text of the message"},)"
       R"("thread":{"type":"integer","description":"Topic ID or message ID of a thread"},)"
       R"("reply_to":{"type":"integer","description":"ID of the message the draft replies to"}},)"
       R"("type":"object","required":["name","text"]})"},
      {FieldInfosOf<ReadArguments>(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
       R"("name":{"type":"string","description":"Name of the dialog"},)"
       R"("thread":{"type":"integer","description":"Topic ID or message ID of a thread"}},"type":"object"})"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run shows each schema that differs.
  for (const auto& [fields, schema] : cases) EXPECT_EQ(BuildInputSchema(fields), schema);
}

}  // namespace
}  // namespace qp::tools
