// White space at the ends of a text: the ASCII blanks and the Unicode White_Space characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace qp {

// Length of the white space (ASCII, or UTF-8 encoded) that `s` starts with, or 0. The
// multi-byte ones: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
inline size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (u(0) == ' ' || (u(0) >= '\t' && u(0) <= '\r')) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;
  if (u(0) == 0xE2 && u(1) == 0x80 &&
      (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) {
    return 3;
  }
  if (u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
  if (u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

// Length of the white space that `s` ends with (one character), or 0.
inline size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// `s` without white space at either end; a view into `s`.
inline std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace qp
