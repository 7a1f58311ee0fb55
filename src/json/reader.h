// A JSON reader for what MCP clients send. Unlike general-purpose readers it keeps object
// members in input order with their duplicates, tells integers from other numbers without
// losing 64-bit precision, and accepts strings holding invalid UTF-8 or lone UTF-16
// surrogate escapes, replacing each bad unit with U+FFFD instead of failing the whole text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qp::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  // Numbers: true when written without fraction or exponent and within the int64 range.
  bool isInt = false;
  int64_t integer = 0;
  // Strings: the decoded text (valid UTF-8). Numbers: the literal as written.
  std::string text;
  std::vector<Value> items;      // arrays
  std::vector<Member> members;   // objects, in input order, duplicates kept

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsInt() const { return kind == Kind::kNumber && isInt; }

  // The last member whose key matches `key` (see KeyMatches), or nullptr.
  const Value* Find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Deepest nesting of arrays and objects accepted; deeper texts are rejected.
inline constexpr size_t kMaxDepth = 10000;

// Reads exactly one JSON value (surrounded by optional white space).
Result<Value> Parse(std::string_view text);

// The JSON kind of a value as named in error texts: "null", "bool", "number", "string",
// "array", "object".
const char* KindName(Kind kind);

// Member-name matching of the protocol: `input` matches `key` when it is written exactly like
// it or differs only in letter case (Unicode simple case folding restricted to what can fold
// onto an ASCII key: ASCII letters, U+212A KELVIN SIGN for k and U+017F LONG S for s).
// `key` must be ASCII.
bool EqualFold(std::string_view input, std::string_view key);

}  // namespace qp::json
