/*
 * Turns JSON text into a tree of Value and looks members up in it. Parse hands the text to a
 * Parser, whose Run loops over an explicit stack of open containers instead of recursing, so
 * nesting costs heap memory rather than call stack. OpenMember, Scalar, Number and String read the
 * tokens; they share the cursor pos_ and leave it on a bad byte for the error text to report. The
 * first error ends the parse without a partial tree. Value::Find matches keys through EqualFold,
 * which folds letter case with FoldAt.
 */
#include "json/reader.h"

#include <cstdio>

#include "common/hex.h"
#include "json/escape.h"

namespace qp::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The four blanks JSON allows; std::isspace would also let vertical tab and form feed through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The lead byte holds the top bits of cp and each later byte six more: U+00E9 becomes 0xC3 0xA9.
// String passes no surrogates here, as those would yield invalid UTF-8.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Run() {
    Value root;
    // Containers being filled, innermost last. Each points into its parent's vector, which
    // does not grow while the child is open, so the pointers stay valid.
    std::vector<Value*> open;
    // The Value the next token is written into: the root, a fresh array element or a fresh
    // member's value.
    Value* slot = &root;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return EndError();
      char c = s_[pos_];
      bool descended = false;
      if (c == '{' || c == '[') {
        // Checked before the bracket is taken, so an empty container counts as a level too, though
        // it is never pushed.
        if (open.size() >= kMaxDepth) return Error("exceeded max depth");
        ++pos_;
        slot->kind = c == '{' ? Kind::kObject : Kind::kArray;
        SkipSpace();
        // Only right after the opening bracket may the closer stand without a value. After a comma
        // no such test is made, so [1,] fails in Scalar at the closing bracket.
        if (!AtEnd() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(slot);
          if (c == '{') {
            QP_TRY(OpenMember(*slot, &slot));
          } else {
            slot = &slot->items.emplace_back();
          }
          descended = true;
        }
      } else {
        QP_TRY(Scalar(*slot));
      }
      if (descended) continue;
      // A value is complete: close containers until one takes another element.
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          if (!AtEnd()) return Unexpected("after top-level value");
          return root;
        }
        if (AtEnd()) return EndError();
        Value* top = open.back();
        bool isObject = top->kind == Kind::kObject;
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (isObject) {
            SkipSpace();
            QP_TRY(OpenMember(*top, &slot));
          } else {
            // Growing the vector may move earlier elements, but those are complete and nothing in
            // open points at or below them.
            slot = &top->items.emplace_back();
          }
          break;
        }
        if (d == (isObject ? '}' : ']')) {
          ++pos_;
          // The closed container is itself a finished value, so the inner loop goes on with its
          // parent.
          open.pop_back();
          continue;
        }
        return Unexpected(isObject ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
  }

  static Error EndError() { return Error("unexpected end of JSON input"); }

  // Describes the byte at pos_, so callers move the cursor to the offending byte first. Control
  // bytes, non-ASCII bytes and the single quote are shown in hex, the quote as 0x27.
  Error Unexpected(const char* context) const {
    if (AtEnd()) return EndError();
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    char shown[8];
    if (c >= 0x20 && c < 0x7F && c != '\'') {
      std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
      std::snprintf(shown, sizeof shown, "0x%02x", c);
    }
    return Error(std::string("invalid character ") + shown + " " + context + " at offset " +
                 std::to_string(pos_));
  }

  // Reads `"key" :` and appends a member to `object`; *slot is set to its value.
  Status OpenMember(Value& object, Value** slot) {
    if (AtEnd()) return EndError();
    if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
    std::string key;
    QP_TRY(String(key));
    SkipSpace();
    if (AtEnd()) return EndError();
    if (s_[pos_] != ':') return Unexpected("after object key");
    ++pos_;
    // Appended only once key and colon have been read; the value stays kNull until Run fills it.
    Member& m = object.members.emplace_back();
    m.key = std::move(key);
    *slot = &m.value;
    return Status::Ok();
  }

  Status Scalar(Value& v) {
    char c = s_[pos_];
    if (c == '"') {
      v.kind = Kind::kString;
      return String(v.text);
    }
    if (c == '-' || IsDigit(c)) return Number(v);
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (size_t k = 0; k < word.size(); ++k, ++pos_) {
        if (AtEnd()) return EndError();
        if (s_[pos_] != word[k]) return Unexpected("in literal");
      }
      // For null the slot is left alone, since a fresh Value is already kNull.
      if (word != "null") {
        v.kind = Kind::kBool;
        v.boolean = word == "true";
      }
      return Status::Ok();
    }
    return Unexpected("looking for beginning of value");
  }

  Status Number(Value& v) {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (AtEnd()) return EndError();
    if (!IsDigit(s_[pos_])) return Unexpected("in numeric literal");
    bool fits = true;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    auto digit = [&] {
      uint64_t d = static_cast<uint64_t>(s_[pos_] - '0');
      // Tests magnitude * 10 + d > limit without overflowing. With the positive limit and
      // magnitude 922337203685477580, d = 7 gives the bound 922337203685477580 and fits, while d =
      // 8 gives 922337203685477579 and does not. Later digits still advance pos_.
      if (magnitude > (limit - d) / 10) fits = false;
      else magnitude = magnitude * 10 + d;
      ++pos_;
    };
    // A leading zero stands alone: in 01 the 1 is left for Run, which rejects it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) digit();
    }
    bool integral = true;
    if (!AtEnd() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (AtEnd()) return EndError();
      if (!IsDigit(s_[pos_])) return Unexpected("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd()) return EndError();
      if (!IsDigit(s_[pos_])) return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    v.kind = Kind::kNumber;
    v.text.assign(s_.substr(start, pos_ - start));
    v.isInt = integral && fits;
    if (v.isInt) {
      // Negating as unsigned avoids signed overflow: 2^63 wraps to itself and converts to
      // INT64_MIN.
      v.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return Status::Ok();
  }

  // Reads a \uXXXX escape at pos_ (pointing at the backslash); -1 when there is none.
  int32_t PeekEscapedUnit() const {
    // All six bytes must be present before they are read. The cursor does not move, so a caller
    // can look without consuming.
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return -1;
    int32_t unit = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = HexDigitValue(s_[pos_ + k]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    return unit;
  }

  Status String(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return EndError();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Status::Ok();
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(s_, pos_);
        // Only one byte is skipped, so a cut-off sequence such as 0xE2 0x80 before the closing
        // quote gives two U+FFFD.
        if (n == 0) {
          out.append(kReplacement);
          ++pos_;
        } else {
          out.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return EndError();
      char e = s_[pos_ + 1];
      const char* simple = nullptr;
      switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        default: break;
      }
      if (simple) {
        out.push_back(*simple);
        pos_ += 2;
        continue;
      }
      if (e != 'u') {
        // Steps onto the character after the backslash, which is the one to report.
        ++pos_;
        return Unexpected("in string escape code");
      }
      int32_t unit = PeekEscapedUnit();
      if (unit < 0) {
        if (pos_ + 6 > s_.size()) return EndError();
        pos_ += 2;
        while (HexDigitValue(s_[pos_]) >= 0) ++pos_;
        return Unexpected("in \\u hexadecimal character escape");
      }
      pos_ += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // pos_ is already past the first escape. If the next one is no low surrogate it is not
        // consumed, and the following pass reads it on its own.
        int32_t low = PeekEscapedUnit();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pos_ += 6;
          // For 0xD83D and 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<uint32_t>(low) - 0xDC00));
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out.append(kReplacement);  // lone surrogate
      } else {
        AppendUtf8(out, static_cast<uint32_t>(unit));
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Folds one unit of `s` at `i` onto lower-case ASCII where case folding allows it; returns the
// number of bytes consumed through `len`.
char FoldAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  if (c == 0xE2 && s.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
    len = 3;
    return 'k';
  }
  if (c == 0xC5 && s.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
    len = 2;
    return 's';
  }
  return static_cast<char>(c);
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Input and key need separate indexes, because one folded unit of input can take up to three bytes
// while key advances by one. Both must be used up at the end, or "i" would match "id".
bool EqualFold(std::string_view input, std::string_view key) {
  if (input == key) return true;
  size_t i = 0, k = 0;
  while (i < input.size() && k < key.size()) {
    size_t len;
    char a = FoldAt(input, i, len);
    char b = key[k];
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
    i += len;
    ++k;
  }
  return i == input.size() && k == key.size();
}

// Searches backwards so that the last of several matching members wins, even if their letter case
// differs. The pointer goes into members and is valid while that vector is unchanged.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

}  // namespace qp::json
