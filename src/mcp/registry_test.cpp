/*
 * Tests the registry through the JSON it returns, mostly comparing whole texts, so member order
 * and escaping are part of what is fixed. Tools come either from Entry, which fills an entry by
 * hand, or from MakeToolEntry, which adds argument decoding, schemas and error prefixes. Each test
 * registers its tools and calls Freeze before it lists or calls them. The call tests separate a
 * failed Result, for a bad request or a cancelled call, from a successful Result whose JSON says
 * "isError":true.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

#include <stop_token>


namespace qp::mcp {
namespace {

// A record without fields; its input schema has empty "properties" and no "required".
struct NoArguments {
  static std::span<const Field<NoArguments>> Fields() { return {}; }
};

TEST(ToolResultEncoding, AloneAndAsCallOutcome) {
  ToolResult r = ToolResult::Text(R"({"a":"<b>"})");
  EXPECT_EQ(EncodeToolResult(r), R"({"content":[{"text":"{\"a\":\"\u003cb\u003e\"}","type":"text"}]})");
  EXPECT_EQ(EncodeCallOutcome(r, false),
            R"({"content":[{"text":"{\"a\":\"\u003cb\u003e\"}","type":"text"}],"isError":false})");
  // A result without content still writes an empty "content" array.
  EXPECT_EQ(EncodeCallOutcome(ToolResult{}, true), R"({"content":[],"isError":true})");
}

// Bypasses MakeToolEntry: the schema text is taken as given and the function receives the raw
// arguments. Title, annotations and output schema keep their empty defaults, so they do not show
// in a list.
ToolEntry Entry(std::string name, std::string description, std::string schema,
                std::function<Result<ToolResult>(const json::Value*, std::stop_token)> call) {
  ToolEntry e;
  e.name = std::move(name);
  e.description = std::move(description);
  e.inputSchema = std::move(schema);
  e.call = std::move(call);
  return e;
}

// A text that does not parse is recorded as a test failure, and a default value is returned so
// that the test can go on without dereferencing an empty result.
json::Value ParseOk(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// The registry with five of the program's tool names; each handler echoes its record.
ToolRegistry FiveTools() {
  ToolRegistry r;
  // Added out of name order on purpose of the order test: a sorted list can then come only from
  // the registry.
  for (const char* name : {"tg_send", "tg_me", "tg_dialog", "tg_read", "tg_dialogs"}) {
    r.Add(Entry(name, std::string("about ") + name, "{}", [](const json::Value*, std::stop_token) -> Result<ToolResult> {
      return ToolResult::Text("x");
    }));
  }
  r.Freeze();
  return r;
}

TEST(ToolsList, OrderAndCursor) {
  ToolRegistry r = FiveTools();
  // Each name is followed by a space, so the expected strings end in one and an empty list gives
  // an empty string.
  auto names = [](const std::string& list) {
    std::string out;
    auto v = json::Parse(list);
    for (const auto& t : v->Find("tools")->items) out += t.Find("name")->text + " ";
    return out;
  };
  // A cursor is the base64 form of the last name already seen, and the list resumes after it.
  // tg_dialog is a prefix of tg_dialogs and sorts before it, so that cursor must still yield
  // tg_dialogs. The key "Cursor" shows that param names match in other letter case.
  const std::pair<const char*, const char*> cases[] = {
      {"", "tg_dialog tg_dialogs tg_me tg_read tg_send "},
      {"{}", "tg_dialog tg_dialogs tg_me tg_read tg_send "},
      {R"({"cursor":null})", "tg_dialog tg_dialogs tg_me tg_read tg_send "},
      {R"({"cursor":"dGdfbWU="})", "tg_read tg_send "},           // "tg_me"
      {R"({"Cursor":"dGdfZGlhbG9n"})", "tg_dialogs tg_me tg_read tg_send "},  // "tg_dialog"
      {R"({"cursor":"dGdfc2VuZA=="})", ""},                        // "tg_send"
  };
  for (const auto& [params, expected] : cases) {
    json::Value p = ParseOk(*params ? params : "null");
    // An empty params text stands for absent params and is passed as a null pointer; the parsed
    // value is then unused.
    auto list = r.List(*params ? &p : nullptr);
    ASSERT_TRUE(list) << params;
    EXPECT_EQ(names(*list), expected) << params;
    // The rest of the list comes in one answer, so no further cursor is offered.
    EXPECT_EQ(list->find("nextCursor"), std::string::npos);
  }
  json::Value none = ParseOk(R"({"cursor":"dGdfc2VuZA=="})");
  // A cursor at the last name is no error and leaves an empty array.
  EXPECT_EQ(*r.List(&none), R"({"tools":[]})");

  // These fail the method itself. The first two break while the params are decoded, the last one
  // only when the cursor text is, hence the different prefix.
  const std::pair<const char*, const char*> errors[] = {
      {"[]", "failed to unmarshal arguments: cannot unmarshal array into an object"},
      {R"({"cursor":5})",
       "failed to unmarshal arguments: cannot unmarshal number 5 into field \"cursor\" of type string"},
      {R"({"cursor":"%%"})", "failed to decode cursor: illegal base64 data at input byte 0"},
  };
  for (const auto& [params, text] : errors) {
    json::Value p = ParseOk(params);
    auto list = r.List(&p);
    ASSERT_FALSE(list) << params;
    EXPECT_EQ(list.error().text, text);
  }
}

TEST(ToolsList, EntryForm) {
  ToolRegistry r;
  // A null function is enough, since listing does not call it.
  r.Add(Entry("t", "", BuildInputSchema(FieldInfosOf<NoArguments>()), nullptr));
  r.Freeze();
  // An empty description is still written, while "required" is left out when no field needs it.
  EXPECT_EQ(*r.List(nullptr),
            R"({"tools":[{"description":"","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("properties":{},"type":"object"},"name":"t"}]})");
}

// One field of each type. The required mark on name reaches the schema only: decoding {} succeeds
// and leaves the name empty.
struct AllTypes {
  std::string name;
  int64_t offset = 0;
  bool flag = false;
  static std::span<const Field<AllTypes>> Fields() {
    static constexpr Field<AllTypes> kFields[] = {
        TextField("name", &AllTypes::name, "n", true),
        IntField("offset", &AllTypes::offset, "o"),
        BoolField("flag", &AllTypes::flag, "f"),
    };
    return kFields;
  }
};

TEST(ToolsCall, ArgumentDecoding) {
  struct Case {
    const char* params;
    const char* outcome;  // the whole result of the call
  };
  const Case cases[] = {
      {R"({"name":"t","arguments":{"name":"a","offset":-7,"flag":true}})",
       R"({"content":[{"text":"a|-7|1","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":{}})", R"({"content":[{"text":"|0|0","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":{"NAME":"b","Offset":9223372036854775807,"x":[1]}})",
       R"({"content":[{"text":"b|9223372036854775807|0","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":{"name":"a","name":"c","flag":null}})",
       R"({"content":[{"text":"c|0|0","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":{"name":"\u003c\ud800"}})",
       "{\"content\":[{\"text\":\"\\u003c\xEF\xBF\xBD|0|0\",\"type\":\"text\"}],\"isError\":false}"},
      // Arguments left out or null: an empty object, as clients send for a tool without them.
      {R"({"name":"t"})", R"({"content":[{"text":"|0|0","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":null})", R"({"content":[{"text":"|0|0","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":"x"})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal string into an object","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"offset":"1"}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal string into field \"offset\" of type int64","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"offset":2.5}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal number 2.5 into field \"offset\" of type int64","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"offset":1e3}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal number 1e3 into field \"offset\" of type int64","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"offset":9223372036854775808}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal number 9223372036854775808 into field \"offset\" of type int64","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"name":1}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal number 1 into field \"name\" of type string","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"flag":"true"}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal string into field \"flag\" of type bool","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"flag":0}})",
       R"({"content":[{"text":"failed to unmarshal arguments: cannot unmarshal number 0 into field \"flag\" of type bool","type":"text"}],"isError":true})"},
      {R"({"name":"t","arguments":{"name":"fail"}})",
       R"({"content":[{"text":"handler returned an error: failed \u003c1\u003e","type":"text"}],"isError":true})"},
  };
  // Declared before the registry because the stored handler keeps a reference to it.
  int calls = 0;
  // Takes no stop token, so MakeToolEntry picks its one-argument form of the call.
  auto handler = [&calls](AllTypes a) -> Result<ToolResult> {
    ++calls;
    // MakeToolEntry puts "handler returned an error: " in front, and the encoder escapes the angle
    // brackets.
    if (a.name == "fail") return Error("failed <1>");
    return ToolResult::Text(a.name + "|" + std::to_string(a.offset) + "|" + std::to_string(a.flag));
  };
  ToolRegistry r;
  r.Add(MakeToolEntry("t", "", handler));
  r.Freeze();
  int expectedCalls = 0;
  for (const auto& c : cases) {
    json::Value p = ParseOk(c.params);
    auto out = r.Call(&p);
    // Holds for the failing rows too: bad arguments and handler errors are reported inside the
    // result, not as a failed call.
    ASSERT_TRUE(out) << c.params;
    EXPECT_EQ(*out, c.outcome) << c.params;
    // The handler runs only when the arguments decoded.
    if (std::string_view(c.outcome).find("unmarshal") == std::string_view::npos &&
        std::string_view(c.outcome).find("dereference") == std::string_view::npos) {
      // The row in which the handler itself fails counts as well, because its arguments decoded
      // and it did run.
      ++expectedCalls;
    }
    EXPECT_EQ(calls, expectedCalls) << c.params;
  }
}

TEST(ToolsCall, ErrorAnswers) {
  ToolRegistry r = FiveTools();
  // Faults in the request around the tool's arguments, where Call returns an error and no result
  // JSON. TG_ME is unknown although tg_me exists: tool names are matched exactly, unlike the keys
  // of params.
  const std::pair<const char*, const char*> cases[] = {
      {"", "failed to unmarshal arguments: unexpected end of JSON input"},
      {"[1]", "failed to unmarshal arguments: cannot unmarshal array into an object"},
      {R"({"name":7})",
       "failed to unmarshal arguments: cannot unmarshal number 7 into field \"name\" of type string"},
      {R"({"name":"tg_nope","arguments":{}})", "unknown tool: tg_nope"},
      {R"({"name":"TG_ME","arguments":{}})", "unknown tool: TG_ME"},
  };
  for (const auto& [params, text] : cases) {
    json::Value p = ParseOk(*params ? params : "null");
    auto out = r.Call(*params ? &p : nullptr);
    ASSERT_FALSE(out) << params;
    EXPECT_EQ(out.error().text, text);
  }
}

TEST(ToolsCall, RegistrationReplacesSameName) {
  ToolRegistry r;
  r.Add(Entry("t", "first", "{}", nullptr));
  r.Add(Entry("t", "second", "{}", nullptr));
  r.Freeze();
  // A single entry remains, with the later description; nothing of the first is merged in.
  EXPECT_EQ(*r.List(nullptr), R"({"tools":[{"description":"second","inputSchema":{},"name":"t"}]})");
}


// What each revision shows of a tool: the 2024-11-05 entry as it always was, annotations from
// 2025-03-26, title and output schema from 2025-06-18.
TEST(ToolsList, ByRevision) {
  // Static because kAnswer holds spans into this array, and a constexpr object can only point at
  // static storage.
  static constexpr AnswerField kInner[] = {AnswerText("who", "w", kWhenSet), AnswerBool("b", "b", kAlways)};
  static constexpr AnswerField kAnswer[] = {
      AnswerInt("n", "count", kAlways), AnswerObject("o", kInner, "obj", kWhenSet), AnswerList("l", kInner, "list", kAlways)};
  ToolRegistry r;
  // Two of the four hints are set, one of them to false, which shows that false is written while
  // an unset hint is left out.
  r.Add(MakeToolEntry("t", "d", [](NoArguments) -> Result<ToolResult> { return ToolResult::Json(R"({"n":1})"); },
                      ToolInfo{"T: title", {.readOnly = Hint::kFalse, .idempotent = Hint::kTrue}, kAnswer}));
  // Has no ToolInfo, so its entry must read the same in every revision.
  r.Add(MakeToolEntry("u", "", [](NoArguments) -> Result<ToolResult> { return ToolResult::Text("x"); }));
  r.Freeze();
  const std::string input = R"("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{},"type":"object"})";
  const std::string plainT = R"({"description":"d",)" + input + R"(,"name":"t"})";
  const std::string plainU = R"({"description":"",)" + input + R"(,"name":"u"})";
  const std::string annotations = R"("annotations":{"readOnlyHint":false,"idempotentHint":true},)";
  // Opens and closes the "properties" value, then adds "required" for the object around it. That
  // outer object stays open, so whoever appends this text must supply the closing brace.
  const std::string inner = R"({"who":{"type":"string","description":"w"},"b":{"type":"boolean","description":"b"}},"required":["b"])";
  // After the list's copy of inner, three braces close the items, the member l and the outer
  // "properties". The member o is kWhenSet, so "required" names n and l only.
  const std::string output =
      R"("outputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
      R"("n":{"type":"integer","description":"count"},"o":{"type":"object","description":"obj","properties":)" + inner +
      R"(},"l":{"type":"array","description":"list","items":{"type":"object","properties":)" + inner +
      R"(}}},"type":"object","required":["n","l"]})";
  // substr(1) drops the opening brace so that the annotations can go in front. substr(1, size - 2)
  // drops both braces, making room for the output schema and title behind the name as well.
  const std::pair<Revision, std::string> cases[] = {
      {Revision::k20241105, plainT + "," + plainU},
      {Revision::k20250326, "{" + annotations + plainT.substr(1) + "," + plainU},
      {Revision::k20250618, "{" + annotations + plainT.substr(1, plainT.size() - 2) + "," + output + R"(,"title":"T: title"})" + "," + plainU},
  };
  for (const auto& [revision, tools] : cases) {
    EXPECT_EQ(*r.List(nullptr, revision), R"({"tools":[)" + tools + "]}") << RevisionName(revision);
  }
  // The later revisions add nothing to an entry, so they are compared with the 2025-06-18 list
  // instead of a text of their own.
  EXPECT_EQ(*r.List(nullptr, Revision::k20251125), *r.List(nullptr, Revision::k20250618));
  EXPECT_EQ(*r.List(nullptr, Revision::k20260728), *r.List(nullptr, Revision::k20250618));
}

// Structured content goes with an output schema, from 2025-06-18 on, for successful answers
// that are records; a cancelled call fails, unless its handler still succeeded.
TEST(ToolsCall, StructuredContentAndCancellation) {
  static constexpr AnswerField kAnswer[] = {AnswerInt("n", "count", kAlways)};
  int calls = 0;
  // The handler signals this itself, which places the cancellation in the middle of a call without
  // a second thread. It is captured by reference, so the handler also sees the fresh source
  // assigned further down.
  std::stop_source cancel;  // the client's cancellation, arriving while the handler runs
  auto handler = [&calls, &cancel](AllTypes a, std::stop_token stop) -> Result<ToolResult> {
    ++calls;
    if (a.name == "stopped" || a.name == "finished") {
      cancel.request_stop();
      // True only if Call passed on the token of this very source.
      EXPECT_TRUE(stop.stop_requested());
      // This text must not reach the client: Call replaces it with its own cancellation text.
      if (a.name == "stopped") return Error(ErrorKind::kCancelled, "context canceled");
    }
    if (a.name == "fail") return Error("failed");
    // Plain text is no record, so the answer has no structured content even though the tool
    // declares an output schema.
    if (a.name == "text") return ToolResult::Text("plain");
    return ToolResult::Json(R"({"n":1})");
  };
  ToolRegistry r;
  r.Add(MakeToolEntry("t", "", handler, ToolInfo{"", {}, kAnswer}));
  // Returns the same record as t but declares no answer fields, to show that structured content
  // depends on the schema too.
  r.Add(MakeToolEntry("bare", "", [](NoArguments) { return Result<ToolResult>(ToolResult::Json(R"({"n":1})")); }));
  r.Freeze();
  // Left without its closing brace, so a row can add either "}" or the structured content.
  const std::string json = R"({"content":[{"text":"{\"n\":1}","type":"text"}],"isError":false)";
  struct Case {
    const char* params;
    Revision revision;
    std::string outcome;
  };
  // The same call is made under four revisions: the two before 2025-06-18 give text alone, the
  // later ones repeat the record as "structuredContent". The remaining rows use a late revision,
  // so what is missing there is due to the tool or its answer.
  const Case cases[] = {
      {R"({"name":"t","arguments":{}})", Revision::k20241105, json + "}"},
      {R"({"name":"t","arguments":{}})", Revision::k20250326, json + "}"},
      {R"({"name":"t","arguments":{}})", Revision::k20250618, json + R"(,"structuredContent":{"n":1}})"},
      {R"({"name":"t","arguments":{}})", Revision::k20260728, json + R"(,"structuredContent":{"n":1}})"},
      {R"({"name":"t","arguments":{"name":"text"}})", Revision::k20251125,
       R"({"content":[{"text":"plain","type":"text"}],"isError":false})"},
      {R"({"name":"t","arguments":{"name":"fail"}})", Revision::k20251125,
       R"({"content":[{"text":"handler returned an error: failed","type":"text"}],"isError":true})"},
      {R"({"name":"bare","arguments":{}})", Revision::k20251125, json + "}"},  // no output schema
  };
  for (const Case& c : cases) {
    json::Value p = ParseOk(c.params);
    // No stop token is passed; the default one has no source and cannot be signalled.
    auto out = r.Call(&p, c.revision);
    ASSERT_TRUE(out) << c.params;
    EXPECT_EQ(*out, c.outcome) << c.params << " " << RevisionName(c.revision);
  }

  // Stopped at a step: "request cancelled". Finished although cancelled: what it did stands.
  json::Value stopped = ParseOk(R"({"name":"t","arguments":{"name":"stopped"}})");
  auto out = r.Call(&stopped, Revision::k20241105, cancel.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "request cancelled");
  // The kind is checked besides the text, so a caller can tell a cancellation from a bad request.
  EXPECT_TRUE(out.error().Is(ErrorKind::kCancelled));
  // A stop request cannot be taken back. With the old source, Call would give up before the
  // handler and the finished case would not be reached.
  cancel = std::stop_source();
  json::Value finished = ParseOk(R"({"name":"t","arguments":{"name":"finished"}})");
  out = r.Call(&finished, Revision::k20241105, cancel.get_token());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, json + "}");
  // Cancelled before it started: the handler never runs.
  const int before = calls;
  // Uses the source that the previous call has just stopped, so the token is signalled from the
  // outset.
  out = r.Call(&finished, Revision::k20241105, cancel.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "request cancelled");
  EXPECT_EQ(calls, before);
}

// With no fields, "properties" is present but empty and "required" is absent, as for an input
// schema.
TEST(OutputSchema, EmptyRecord) {
  EXPECT_EQ(BuildOutputSchema({}),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{},"type":"object"})");
}

}  // namespace
}  // namespace qp::mcp
