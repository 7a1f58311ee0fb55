/*
 * Turns text into integers and booleans, reporting malformed text and out-of-range numbers as
 * separate errors. An integer loses its sign first, its magnitude is then read as unsigned in the
 * base its prefix names, and only afterwards is it checked against the signed limits. Underscores
 * are skipped while digits are gathered; their placement is checked at the end, on the text with
 * its prefix still in place.
 */
#include <cstdint>

#include "cli/cli.h"

namespace qp::cli {
namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

Result<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return kParseError;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero without a base letter means octal: "017" is 15 and "08" fails on its 8. A
      // lone "0" leaves nothing to loop over and yields 0, while "0x" lands here and fails on the
      // x.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    // Tested before multiplying, since n * base + d would wrap silently. The bound depends on the
    // digit: in base 10, n may be 1844674407370955161 when d is 5 but not when d is 6.
    if (n > (UINT64_MAX - d) / base) return kRangeError;
    n = n * base + d;
  }
  if (underscores && !UnderscoresOk(whole)) return kParseError;
  return n;
}

}  // namespace

Result<int64_t> ParseBasePrefixedInt64(std::string_view s) {
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  Result<uint64_t> magnitude = ParseUnsigned(s);
  QP_TRY(magnitude);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    // The negative side reaches one further: a magnitude of exactly 2^63 passes, and 0 - 2^63 in
    // unsigned arithmetic converts to INT64_MIN.
    if (*magnitude > kLimit) return kRangeError;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude >= kLimit) return kRangeError;
  return static_cast<int64_t>(*magnitude);
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return kParseError;
}

}  // namespace qp::cli
