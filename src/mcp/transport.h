// Line framing over a pair of file descriptors: one JSON message per line, ended by a line feed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qp::mcp {

// `text` with every control character escaped: line feed, carriage return and tab as \n, \r
// and \t, other C0 controls, DEL and bytes that are not well-formed UTF-8 as \xHH, and the C1
// controls U+0080..U+009F as \u00HH. Everything else, the backslash included, is kept.
std::string EscapeControls(std::string_view text);

class LineTransport {
 public:
  // Reads from inFd and writes messages to outFd; the endpoint's own diagnostic lines go to
  // errFd (standard error unless a test redirects them). The descriptors are not owned.
  LineTransport(int inFd, int outFd, int errFd = 2) : in_(inFd), out_(outFd), err_(errFd) {}

  // Reads input in chunks of at most 4096 bytes until end of input or a read failure, and calls
  // onLine for each complete line, without its line feed, in order. A line may be of any length;
  // bytes after the last line feed at end of input are discarded.
  void ReadLines(const std::function<void(std::string_view)>& onLine) const;

  // Writes `data` (a whole line) to the output. Callers serialise calls.
  Status Write(std::string_view data) const { return WriteAll(out_, data); }
  // Writes a diagnostic line (a line feed is appended). Text from the client may be in it, so
  // control characters are escaped (see EscapeControls): the line stays one line and carries
  // no terminal escape.
  void WriteDiagnostic(std::string_view line) const;

 private:
  static Status WriteAll(int fd, std::string_view data);

  int in_;
  int out_;
  int err_;
};

}  // namespace qp::mcp
