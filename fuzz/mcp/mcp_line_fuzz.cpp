// One input line through classification and, for the tool methods, the registry. Checks that
// requests keep their id (an integer or a string) and that every result or error text is written as readable JSON that
// reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "json/escape.h"
#include "mcp/message.h"

using namespace qp;
using namespace qp::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Message m = Classify(line);
  if (m.kind != MessageKind::kRequest && m.kind != MessageKind::kNotification) return 0;
  fuzz::Require(m.document != nullptr);
  // A request's id goes back verbatim: it must read as the integer or string it was.
  if (m.kind == MessageKind::kRequest) {
    auto id = json::Parse(m.id);
    fuzz::Require(id && (id->IsInt() || id->IsString()));
  }
  // Method names come back in error texts; they must survive writing and reading.
  std::string quoted = json::Quote(m.method);
  auto back = json::Parse(quoted);
  fuzz::Require(back && back->text == m.method);
  Result<std::string> out = Error("");
  if (m.method == "tools/list") {
    out = fuzz::Tools().List(m.params);
  } else if (m.method == "tools/call") {
    out = fuzz::Tools().Call(m.params);
  } else {
    return 0;
  }
  if (out) {
    fuzz::RequireReadable(*out);
  } else {
    fuzz::RequireReadable(json::Quote(out.error().text));
  }
  return 0;
}
