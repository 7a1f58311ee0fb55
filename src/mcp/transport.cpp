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
      onLine(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
}

std::string EscapeControls(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string& out, const char* prefix, unsigned char c) {
    out.append(prefix).push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = json::Utf8SequenceLength(text, i);
      if (n == 0) {
        hex(out, "\\x", c);
        ++i;
      } else {
        unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xC2 && next < 0xA0) {
          hex(out, "\\u00", next);  // U+0080..U+009F
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          hex(out, "\\x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

void LineTransport::WriteDiagnostic(std::string_view line) const {
  std::string text = EscapeControls(line);
  text.push_back('\n');
  (void)WriteAll(err_, text);
}

Status LineTransport::WriteAll(int fd, std::string_view data) {
  if (int err = file::WriteAll(fd, data); err != 0) {
    return Error(ErrorKind::kIo, "write: " + std::system_category().message(err));
  }
  return Status::Ok();
}

}  // namespace qp::mcp
