#include "mcp/transport.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qp::mcp {

void LineTransport::ReadLines(const std::function<void(std::string_view)>& onLine) const {
  char chunk[4096];
  std::string buffer;
  size_t scanned = 0;  // bytes of buffer known to hold no line feed
  for (;;) {
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
      onLine(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
}

void LineTransport::WriteDiagnostic(std::string_view line) const {
  std::string text(line);
  text.push_back('\n');
  (void)WriteAll(err_, text);
}

Status LineTransport::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + std::system_category().message(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace qp::mcp
