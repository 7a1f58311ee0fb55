#include "log/console_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/hex.h"
#include "json/escape.h"
#include "json/reader.h"
#include "log/quote.h"

namespace qp::log {
namespace {

std::string ConsoleText(std::string_view text) {
  return NeedsQuotes(text) ? Quoted(text) : std::string(text);
}

std::string_view TrimJsonSpace(std::string_view s) {
  const char* space = " \t\r\n";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The \uXXXX unit at raw[i] (the backslash), or -1.
int32_t EscapedUnit(std::string_view raw, size_t i) {
  if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexDigitValue(raw[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// json::Parse repairs what strict JSON rejects inside strings: bytes that are not UTF-8 and
// escapes of lone surrogates. Such text is not shown as JSON. A backslash can only stand in a
// string, so the escapes are found without following the grammar.
bool HasOnlyWellFormedText(std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      const size_t n = json::Utf8SequenceLength(raw, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int32_t unit = EscapedUnit(raw, i);
    if (unit < 0) {
      i += 2;  // a two-character escape (or an invalid one, which the parser refuses)
      continue;
    }
    i += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int32_t low = EscapedUnit(raw, i);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
  }
  return true;
}

// A double as the shortest digits that read back as it, printed like %g: plain between 1e-5
// and 1e15 (with ".0" when it has no fraction), else d.ddde+XX.
void AppendDouble(std::string& out, double d) {
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  const auto done = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(done.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // decimal point position
  constexpr int kMinExp = -4, kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    out.append(digits).append(static_cast<size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<size_t>(n)).append(".").append(digits, static_cast<size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out.append("0.").append(static_cast<size_t>(-n), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    const int exponent = n - 1;
    out.append(exponent < 0 ? "e-" : "e+");
    const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    if (magnitude.size() < 2) out.push_back('0');
    out.append(magnitude);
  }
}

// Whether a number literal, read as a double, overflows.
bool Overflows(const json::Value& v) {
  return !v.isInt && !std::isfinite(std::strtod(v.text.c_str(), nullptr));
}

// Whether any number of `v` overflows a double (strict readers refuse such text).
bool HasOverflow(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::kNumber: return Overflows(v);
    case json::Kind::kArray:
      return std::any_of(v.items.begin(), v.items.end(), [](const json::Value& i) { return HasOverflow(i); });
    case json::Kind::kObject:
      return std::any_of(v.members.begin(), v.members.end(),
                         [](const json::Member& m) { return HasOverflow(m.value); });
    default: return false;
  }
}

void AppendNumber(std::string& out, const json::Value& v) {
  if (v.isInt) {
    out.append(std::to_string(v.integer));
    return;
  }
  const std::string& text = v.text;
  if (text.find_first_of(".eE") == std::string::npos && text[0] != '-') {
    uint64_t u = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
    if (ec == std::errc() && end == text.data() + text.size()) {
      out.append(std::to_string(u));
      return;
    }
  }
  AppendDouble(out, std::strtod(text.c_str(), nullptr));
}

void AppendValue(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::kNull: out.append("null"); return;
    case json::Kind::kBool: out.append(v.boolean ? "true" : "false"); return;
    case json::Kind::kNumber: AppendNumber(out, v); return;
    case json::Kind::kString: json::AppendString(out, v.text, json::Escape::kMinimal); return;
    case json::Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        AppendValue(out, v.items[i]);
      }
      out.push_back(']');
      return;
    case json::Kind::kObject: {
      // By key bytes; of equal keys the one given last.
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
        return std::string_view(a->key) < std::string_view(b->key);
      });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
        if (!first) out.push_back(',');
        first = false;
        json::AppendString(out, members[i]->key, json::Escape::kMinimal);
        out.push_back(':');
        AppendValue(out, members[i]->value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string ConsoleRawJson(std::string_view raw) {
  // A byte order mark before the value is allowed.
  std::string_view text = raw;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Result<json::Value> value = json::Parse(text);
  if (!value || !HasOnlyWellFormedText(text) || HasOverflow(*value)) return ConsoleText(raw);
  if (value->IsString()) return ConsoleText(value->text);
  if (value->kind == json::Kind::kNumber) return std::string(TrimJsonSpace(raw));
  std::string out;
  AppendValue(out, *value);
  return out;
}

}  // namespace qp::log
