/*
 * Compares the escaping of control characters with exact outputs, one table row per class of
 * input.
 */
#include "mcp/transport.h"

#include <gtest/gtest.h>

namespace qp::mcp {
namespace {

TEST(EscapeControls, KeepsTextAndEscapesControls) {
  // The row that starts with a NUL gives its length, 8, because a C string would end at that byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain <text> & \"quotes\" \\ \xc3\xa9 \xe2\x80\xa8", "plain <text> & \"quotes\" \\ \xc3\xa9 \xe2\x80\xa8"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\x00\x01\x1b[31m\x7f", 8), R"(\x00\x01\x1b[31m\x7f)"},
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u0080\\u009b\\u009f\xc2\xa0"},  // C1 controls; U+00A0 kept
      {"\xff\x9b\xc3", R"(\xff\x9b\xc3)"},                                     // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qp::mcp
