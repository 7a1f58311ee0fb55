/*
 * Compares the output of Writer, Quote and Indent with exact expected strings. The tables and
 * literals spell out every byte, so a change in escaping or layout shows up here.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/escape.h"

namespace qp::json {
namespace {

// Covers the comma cases: after a nested container closes, after an empty one, and after a raw
// value. The key c< shows that keys are escaped like strings.
TEST(JsonWriter, CompactWithCommas) {
  Writer w;
  w.BeginObject()
      .Key("a").Int(-5)
      .Key("b").BeginArray().Bool(true).BeginObject().EndObject().BeginArray().EndArray().Null().EndArray()
      .Key("c<").String("x")
      .Key("d").Raw("{\"k\":1}")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":[true,{},[],null],"c\u003c":"x","d":{"k":1}})");
}

TEST(JsonEscape, McpAndLogRules) {
  struct Case {
    // A std::string with an explicit length can hold the NUL byte that starts one of the rows.
    std::string in;
    std::string mcp;
    std::string log;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xff" "b\xC3", R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in, Escape::kMcp), c.mcp) << c.in;
    EXPECT_EQ(Quote(c.in, Escape::kLog), c.log) << c.in;
  }
}

TEST(JsonWriter, Indent) {
  // The text value holds a comma, colon, braces and escaped quotes, which must all come through
  // untouched.
  EXPECT_EQ(Indent(R"({"content":[{"text":"a,b:{\"x\"}","type":"text"}],"e":[],"o":{}})", 2),
            "{\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"text\": \"a,b:{\\\"x\\\"}\",\n"
            "      \"type\": \"text\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {}\n"
            "}");
}

}  // namespace
}  // namespace qp::json
