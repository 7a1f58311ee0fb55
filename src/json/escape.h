// JSON string escaping. Two fixed rule sets: the one for everything written to the MCP client
// (and the tool answers), and the one of the debug log's JSON lines.
#pragma once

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

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlongs, surrogates and code points above U+10FFFF are not well-formed).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace qp::json
