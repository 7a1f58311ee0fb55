/*
 * Builds compact JSON by appending to one string, and re-indents such text for reading. The value
 * methods and Key go through BeforeValue, which places commas from the single flag needComma_. No
 * stack of containers is kept, so the order of calls is not checked.
 */
#include "json/writer.h"

#include "json/escape.h"

namespace qp::json {

// One flag is enough without a stack: Open and Key clear it, and Close sets it because the
// enclosing container then holds at least one value.
void Writer::BeforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

Writer& Writer::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  needComma_ = false;
  return *this;
}

Writer& Writer::Close(char c) {
  out_.push_back(c);
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, Escape::kMcp);
  out_.push_back(':');
  // The value after the colon must not get a comma.
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, Escape::kMcp);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// The text is copied unchecked, so it has to be exactly one value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

std::string Indent(std::string_view in, int indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth * indent), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // Copies the whole string at once so that brackets, commas and colons inside it are not
        // taken for structure. A backslash skips two bytes, so \" does not end it.
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // Looks only at the very next byte, which is why the input must be compact.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break so the closer lines up with the line that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace qp::json
