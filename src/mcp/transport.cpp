/*
 * Cuts a byte stream into lines for a callback and writes whole buffers to a descriptor, turning a
 * failed write into an I/O error with the system's message. Diagnostics share that write path
 * after escaping, and their write failures are dropped.
 */
#include "mcp/transport.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "os/file.h"
#include "os/system.h"
#include "json/escape.h"

namespace qp::mcp {

void LineTransport::ReadLines(const std::function<void(std::string_view)>& onLine) const {
  char chunk[4096];
  std::string buffer;
  size_t scanned = 0;  // bytes of buffer known to hold no line feed
  for (;;) {
    std::ptrdiff_t n = os::Read(in_, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
      // The view points into `buffer`, which is trimmed after this loop, so a callback that needs
      // the line later must copy it.
      onLine(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
}

namespace {

bool IsC1Control(char32_t r) { return r >= 0x80 && r <= 0x9F; }

constexpr json::EscapePolicy kControlsPolicy{json::AsciiEscapes("\nn\rr\tt", "\x7f"), "\\x", nullptr, IsC1Control};

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  json::AppendEscaped(out, text, kControlsPolicy);
  return out;
}

void LineTransport::WriteDiagnostic(std::string_view line) const {
  // The line feed is added after escaping, which would otherwise turn it into a literal \n.
  std::string text = EscapeControls(line);
  text.push_back('\n');
  (void)WriteAll(err_, text);
}

Status LineTransport::WriteAll(int fd, std::string_view data) {
  if (int err = os::WriteAll(fd, data); err != 0) {
    return Error(ErrorKind::kIo, "write: " + std::system_category().message(err));
  }
  return Status::Ok();
}

}  // namespace qp::mcp
