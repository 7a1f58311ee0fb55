#include "json/escape.h"

namespace qp::json {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // not above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

char32_t DecodeCodePoint(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

void AppendEscaped(std::string& out, std::string_view s, const EscapePolicy& policy) {
  static const char kHex[] = "0123456789abcdef";
  auto hex = [&](const char* prefix, uint32_t value, int digits) {
    out.append(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char how = policy.ascii[c];
      if (how == 0) {
        out.push_back(static_cast<char>(c));
      } else if (how == kHexByte) {
        hex(policy.hexPrefix, c, 2);
      } else {
        out.push_back('\\');
        out.push_back(how);
      }
      ++i;
      continue;
    }
    if (!policy.checkUtf8) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      if (policy.invalid) {
        out.append(policy.invalid);
      } else {
        hex(policy.hexPrefix, c, 2);
      }
      ++i;
      continue;
    }
    if (policy.escapeCodePoint) {
      const char32_t r = DecodeCodePoint(s, i, n);
      if (policy.escapeCodePoint(r)) {
        if (r < 0x10000) {
          hex("\\u", r, 4);
        } else {
          hex("\\U", r, 8);
        }
        i += n;
        continue;
      }
    }
    out.append(s.substr(i, n));
    i += n;
  }
}

namespace {

// The backslash escapes JSON has letters for.
constexpr std::string_view kJsonLetters = "\"\"\\\\\bb\ff\nn\rr\tt";

bool IsLineOrParagraphSeparator(char32_t r) { return r == 0x2028 || r == 0x2029; }

constexpr EscapePolicy kMcpPolicy{AsciiEscapes(kJsonLetters, "<>&"), "\\u00", "\\ufffd", IsLineOrParagraphSeparator};
constexpr EscapePolicy kLogPolicy{AsciiEscapes(kJsonLetters, "\x7f"), "\\u00", "\\ufffd", nullptr};
constexpr EscapePolicy kMinimalPolicy{AsciiEscapes(kJsonLetters, ""), "\\u00", nullptr, nullptr, false};

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape mode) {
  out.push_back('"');
  AppendEscaped(out, s, mode == Escape::kMcp ? kMcpPolicy : mode == Escape::kLog ? kLogPolicy : kMinimalPolicy);
  out.push_back('"');
}

std::string Quote(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s, mode);
  return out;
}

}  // namespace qp::json
