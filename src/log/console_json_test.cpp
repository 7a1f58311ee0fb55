// The console form's raw JSON values, checked against nlohmann/json (parse, then a compact
// dump with sorted keys) as an independent implementation of the same rules.
#include "log/console_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "log/quote.h"

namespace qp::log {
namespace {

std::string Reference(std::string_view raw) {
  auto text = [](std::string_view t) { return NeedsQuotes(t) ? Quoted(t) : std::string(t); };
  nlohmann::json value = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return text(raw);
  if (value.is_string()) return text(value.get_ref<const std::string&>());
  if (value.is_number()) {
    const char* space = " \t\r\n";
    const size_t b = raw.find_first_not_of(space);
    return std::string(raw.substr(b, raw.find_last_not_of(space) - b + 1));
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(ConsoleRawJson, MatchesAnIndependentReader) {
  const std::string cases[] = {
      // Scalars.
      "", "  ", "null", " true ", "false", "\"two words\"", "\"plain\"", "\"\"", " 1.50 ", "-0",
      "1e400", "\"a\\u003cb\\n\"",
      // Containers: sorted keys, duplicates, nesting, white space.
      "{}", "[]", "[ ]", "{\n\t\"b\": 1,\n\t\"a\": [true, null, {\"y\":1,\"x\":2}]\n}",
      "{\"k\":1,\"k\":2,\"a\":0}", "{\"b\":{\"d\":[],\"c\":{}},\"B\":0,\"\":\"e\"}",
      "{\"\xc3\xa9\":1,\"z\":2,\"\xf0\x9f\x98\x80\":3}",
      // Strings: escapes in and out, non-ASCII as it is, <>& and / unescaped.
      "[\"<a>&\\/\",\"\\u0001\\u001f\\u007f\\b\\f\\r\\t\",\"\\\"\\\\\",\"\xe2\x80\xa8 \\u2028\"]",
      "[\"\\ud83d\\ude00\",\"\\u00e9\",\"\\u0000\"]",
      // Numbers inside containers: integers of every range and floats in every notation.
      "[0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,"
      "18446744073709551615,18446744073709551616,-9223372036854775809]",
      "[0.0,-0.0,1.0,1.5,-2.25,100,1e2,1E2,1e-2,0.0001,0.00001,1e15,1e16,123456789012345.6,"
      "1234567890123456.7,1e-7,1.25e-7,5e-324,1.7976931348623157e308,1e400,-1e400,0.1,0.3,"
      "2.5e+20,1e21,12e-1,3.14159265358979323846,1e-400]",
      "[1e400]", "{\"a\":[-1e400]}",
      // Not strict JSON: shown as text.
      "{nope", "[1,]", "{\"a\":1,}", "01", "+1", ".5", "1.", "NaN", "'a'", "[1] x", "{\"a\" 1}",
      "\"\\x\"", "\"a\x01\"", "[\"\xff\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "\"\\ud800\"",
      "\"\\udc00\"", "[\"\\ud800\\u0041\"]", "[\"\\ud800x\"]", "\"\\u12\"",
      // A byte order mark in front.
      "\xEF\xBB\xBF{\"b\":1,\"a\":2}", "\xEF\xBB\xBF" "7", "\xEF\xBB\xBF\"s\"",
  };
  for (const std::string& raw : cases) EXPECT_EQ(ConsoleRawJson(raw), Reference(raw)) << raw;
}

// Floats show in their shortest round-trip digits, the closest of them to the value. The
// reference (Grisu2) gives the same text for all but about one float in a thousand, where it
// gives one digit more or another last digit.
TEST(ConsoleRawJson, FloatsShowTheirShortestDigits) {
  std::mt19937_64 random(42);
  int checked = 0, differ = 0;
  while (checked < 20000) {
    const uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "[%.17g]", d);
    const std::string got = ConsoleRawJson(text), want = Reference(text);
    ++checked;
    if (got == want) continue;
    ++differ;
    EXPECT_EQ(std::strtod(got.c_str() + 1, nullptr), d) << text;
    EXPECT_LE(got.size(), want.size()) << text;
  }
  EXPECT_LT(differ, checked / 100);
}

}  // namespace
}  // namespace qp::log
