/*
 * Checks the reader through its public functions: decoded values, refused texts, member lookup,
 * the depth limit and key folding. Most tests run a table of inputs through one loop and print the
 * input on failure, so a new case is usually just a new row. A few error texts are compared word
 * for word, which ties their wording and offsets to the reader.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

namespace qp::json {
namespace {

// The integer rows sit on both edges of int64: one step beyond either end, isInt turns false while
// text still keeps the literal.
TEST(JsonReader, ScalarsAndNumbers) {
  struct Case {
    std::string in;
    Kind kind;
    bool isInt;
    int64_t integer;
    std::string text;
  };
  const Case cases[] = {
      {"0", Kind::kNumber, true, 0, "0"},
      {" -0 ", Kind::kNumber, true, 0, "-0"},
      {"9223372036854775807", Kind::kNumber, true, INT64_MAX, "9223372036854775807"},
      {"-9223372036854775808", Kind::kNumber, true, INT64_MIN, "-9223372036854775808"},
      {"9223372036854775808", Kind::kNumber, false, 0, "9223372036854775808"},
      {"-9223372036854775809", Kind::kNumber, false, 0, "-9223372036854775809"},
      {"2.5", Kind::kNumber, false, 0, "2.5"},
      {"1e2", Kind::kNumber, false, 0, "1e2"},
      {"1.0", Kind::kNumber, false, 0, "1.0"},
      {"1E-400", Kind::kNumber, false, 0, "1E-400"},
      {"\"a\\u003cb\\n\"", Kind::kString, false, 0, "a<b\n"},
      {"\"\\ud83d\\ude00\"", Kind::kString, false, 0, "\xF0\x9F\x98\x80"},
      // Lone surrogates and invalid UTF-8 become U+FFFD, one per bad unit.
      {"\"x\\ud83dy\"", Kind::kString, false, 0, "x\xEF\xBF\xBDy"},
      {"\"\\udc00\\u0041\"", Kind::kString, false, 0, "\xEF\xBF\xBD" "A"},
      {"\"\\ud800\\ud800\\udc00\"", Kind::kString, false, 0, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\xff\xE2\x80\"", Kind::kString, false, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", Kind::kString, false, 0,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\/\\b\\f\\r\\t\\\\\\\"\"", Kind::kString, false, 0, "/\b\f\r\t\\\""},
      {"null", Kind::kNull, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(v) << c.in << ": " << v.error().text;
    EXPECT_EQ(v->kind, c.kind) << c.in;
    EXPECT_EQ(v->isInt, c.isInt) << c.in;
    // When isInt is false the parser leaves integer at its default, hence the 0 in those rows.
    EXPECT_EQ(v->integer, c.integer) << c.in;
    EXPECT_EQ(v->text, c.text) << c.in;
  }
  auto t = Parse("\r\n\ttrue");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, Kind::kBool);
  EXPECT_TRUE(t->boolean);
}

TEST(JsonReader, Rejects) {
  const char* cases[] = {
      "",      " ",       "{",        "[1,]",      "{\"a\":1,}", "{\"a\" 1}", "{a:1}",
      "01",    "-",       "1.",       ".5",        "1e",         "+1",       "tru",
      "nul",   "\"abc",   "\"\t\"",   "\"\\x\"",   "\"\\u12g4\"", "\"\\u12\"", "[1] x",
      "{} {}", "NaN",     "[\"a\"\"b\"]", "\"\\",
  };
  for (const char* c : cases) EXPECT_FALSE(Parse(c)) << c;
  EXPECT_EQ(Parse("").error().text, "unexpected end of JSON input");
  // Offset 3 counts bytes from 0, so it names the closing bracket and not the comma before it.
  EXPECT_EQ(Parse("[1,]").error().text, "invalid character ']' looking for beginning of value at offset 3");
}

TEST(JsonReader, ObjectsKeepOrderAndDuplicates) {
  // Three keys match "b" in some letter case, with different values, so the lookup below shows
  // which one wins.
  auto v = Parse(R"({"b":1,"a":[true,{}],"B":"x","b":null})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].value.items.size(), 2u);
  EXPECT_TRUE(v->members[1].value.items[1].IsObject());
  // Find returns the last member matching in any letter case.
  const Value* b = v->Find("b");
  ASSERT_NE(b, nullptr);
  // A member holding null is found, unlike an absent key, which gives nullptr.
  EXPECT_TRUE(b->IsNull());
  EXPECT_EQ(v->Find("c"), nullptr);
}

TEST(JsonReader, NestingLimit) {
  // The innermost pair is empty and so is never pushed, yet it counts: kMaxDepth pairs pass and
  // one more fails.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exceeded max depth");
}

TEST(JsonReader, EqualFold) {
  struct Case {
    const char* input;
    const char* key;
    bool match;
  };
  // Besides matches, the rows cover an input that is longer or shorter than the key, and a
  // non-ASCII letter that must not fold onto its ASCII base.
  const Case cases[] = {
      {"id", "id", true},         {"ID", "id", true},         {"Method", "method", true},
      {"jsonRPC", "jsonrpc", true}, {"idx", "id", false},     {"i", "id", false},
      {"\xE2\x84\xAA" "ey", "key", true},  // KELVIN SIGN
      {"json\xC5\xBFpc", "jsonspc", true},  // LONG S
      {"\xC3\xA9", "e", false},  {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.input, c.key), c.match) << c.input;
}

}  // namespace
}  // namespace qp::json
