// Text escaping: one walker over UTF-8 text whose rules are a policy value, and the JSON string
// rule sets on it: the one for everything written to the MCP client (and the tool answers), the
// one of the debug log's JSON lines and the minimal one. The console's quoted values
// (log/quote.h) and the endpoint's diagnostic lines (mcp/transport.h) bring their own policies.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qp::json {

enum class Escape {
  // " \ \b \f \n \r \t, other controls as \u00xx, < > & as \u003c \u003e \u0026,
  // U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 bytes as \ufffd.
  kMcp,
  // " \ \b \f \n \r \t, other controls and U+007F as \u00xx, invalid UTF-8 as \ufffd;
  // < > & and all other text unescaped.
  kLog,
  // Only what JSON requires: " \ \b \f \n \r \t, other controls as \u00xx; every other byte
  // as it is (the compact form of a value read from JSON).
  kMinimal,
};

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, Escape mode = Escape::kMcp);
std::string Quote(std::string_view s, Escape mode = Escape::kMcp);

// In EscapePolicy::ascii: the byte is written as EscapePolicy::hexPrefix and two hex digits.
inline constexpr char kHexByte = 1;

// What the escape walker writes for each piece of text. Hex digits are lower case.
struct EscapePolicy {
  // For each ASCII byte: 0 keeps it, kHexByte hex-escapes it, any other character c writes a
  // backslash and c (e.g. 'n' for a line feed).
  std::array<char, 128> ascii;
  // Written before the two hex digits of a hex-escaped byte ("\\u00", "\\x").
  const char* hexPrefix;
  // Written in place of each byte that is not part of well-formed UTF-8; nullptr hex-escapes it.
  const char* invalid;
  // Code points from U+0080 for which this is true are written as \uHHHH, or \UHHHHHHHH above
  // U+FFFF; nullptr keeps them all.
  bool (*escapeCodePoint)(char32_t);
  // False: bytes from 0x80 on are copied as they are, well-formed or not.
  bool checkUtf8 = true;
};

// An ASCII table: the backslash escapes given as pairs of byte and letter in `letters`, and
// kHexByte for the other bytes below 0x20 and for those in `alsoHex`.
constexpr std::array<char, 128> AsciiEscapes(std::string_view letters, std::string_view alsoHex) {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kHexByte;
  for (char c : alsoHex) table[static_cast<unsigned char>(c)] = kHexByte;
  for (size_t i = 0; i + 1 < letters.size(); i += 2) table[static_cast<unsigned char>(letters[i])] = letters[i + 1];
  return table;
}

// Appends `s` written by `policy` (no quotation marks around it).
void AppendEscaped(std::string& out, std::string_view s, const EscapePolicy& policy);

// The code point of the well-formed UTF-8 sequence of `n` bytes at s[i].
char32_t DecodeCodePoint(std::string_view s, size_t i, size_t n);

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlongs, surrogates and code points above U+10FFFF are not well-formed).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace qp::json
