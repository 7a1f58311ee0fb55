// Line framing over a pair of file descriptors: one JSON message per line, ended by a line feed.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"

namespace qp::mcp {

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
  // Writes a diagnostic line (a line feed is appended).
  void WriteDiagnostic(std::string_view line) const;

 private:
  static Status WriteAll(int fd, std::string_view data);

  int in_;
  int out_;
  int err_;
};

}  // namespace qp::mcp
