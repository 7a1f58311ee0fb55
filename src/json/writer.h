// Compact JSON writing. Strings (keys included) follow the MCP escaping rules of escape.h;
// members are written in call order. Callers are responsible for well-formed call sequences
// (a Key before each object member, balanced Begin/End).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp::json {

class Writer {
 public:
  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }

  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already encoded JSON text as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  Writer& Open(char c);
  Writer& Close(char c);
  void BeforeValue();

  std::string out_;
  bool needComma_ = false;
};

// Re-indents compact JSON text (as written by Writer) with `indent` blanks per nesting level,
// one member or element per line, "key": value with one blank; empty containers stay {} / [].
std::string Indent(std::string_view compact, int indent);

}  // namespace qp::json
