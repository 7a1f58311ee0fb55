#include "log/quote.h"

#include "json/escape.h"
#include "os/system.h"

namespace qp::log {
namespace {

// Non-ASCII code points that are assigned but not printable: separators other than the ASCII
// blank, format characters, controls and private use. Sorted, inclusive ranges.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t r) {
  for (const Range& range : kNotPrintable) {
    if (r < range.lo) break;
    if (r <= range.hi) return false;
  }
  // Unassigned code points are not printable; the system's Unicode tables know which.
  return os::IsPrintableCodePoint(r);
}

// Quoted text: the C escapes, other controls and bytes that are not well-formed UTF-8 as \xHH,
// code points that are not printable as \uHHHH or \UHHHHHHHH.
constexpr json::EscapePolicy kQuotedPolicy{json::AsciiEscapes("\"\"\\\\\aa\bb\ff\nn\rr\tt\vv", "\x7f"), "\\x", nullptr,
                                           [](char32_t r) { return !IsPrintable(r); }};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  json::AppendEscaped(out, s, kQuotedPolicy);
  out.push_back('"');
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool NeedsQuotes(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace qp::log
