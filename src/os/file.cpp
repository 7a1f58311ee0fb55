// The parts of the file layer that are the same on every platform.
#include "os/file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "os/file_faults.h"
#include "os/system.h"

namespace qp::os {
namespace {

bool IsSeparator(char c) { return c == '/' || (kSeparator == '\\' && c == '\\'); }

size_t LastSeparator(std::string_view path) {
  // Counts down from one past the end and looks at i - 1, so the unsigned index never wraps and an
  // empty path skips the loop.
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Reason(int err) {
  std::string s = ErrorText(err);
  // A second capital marks an acronym and leaves the text alone. "Permission denied" becomes
  // "permission denied", while a text starting with "RPC" stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(Reason(err));
  return Error(ErrorKind::kIo, std::move(text));
}

int WriteAll(int fd, std::string_view data, WriteCall write) {
  while (!data.empty()) {
    std::ptrdiff_t n = write(fd, data.data(), data.size());
    // Nothing was written, so the same piece is tried again. errno is read straight after the
    // call, before anything can change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a call that keeps writing nothing would loop forever.
    if (n == 0) return EIO;
    // After a partial write only the rest is offered: 10 bytes with 4 written leaves the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string DirName(const std::string& path) {
  size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return ".";
  // Keeps the separator itself, so "/x" gives "/" and not an empty string.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = LastSeparator(path);
  // A path ending in a separator gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out.push_back(kSeparator);
  out.append(name);
  return out;
}

std::string CleanJoin(std::string_view dir, std::string_view rest) {
  std::string prefix;  // a drive ("C:") on Windows
  if (kSeparator == '\\' && dir.size() >= 2 && dir[1] == ':') {
    prefix = std::string(dir.substr(0, 2));
    dir.remove_prefix(2);
  }
  const bool rooted = !dir.empty() && IsSeparator(dir[0]);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // An end past the last character stops the loop, since start becomes size + 1. An empty dir runs
  // it once and adds nothing.
  while (start <= dir.size()) {
    size_t end = start;
    while (end < dir.size() && !IsSeparator(dir[end])) ++end;
    std::string_view part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/.." cancels out, "../.." keeps both parts because there is no name to remove, and "/.."
      // drops the "..", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string path = prefix;
  if (rooted) path.push_back(kSeparator);
  // Each part brings its own separator, so rest follows directly, and an empty relative dir leaves
  // rest alone.
  for (std::string_view part : parts) path.append(part).push_back(kSeparator);
  for (char c : rest) path.push_back(c == '/' ? kSeparator : c);
  return path;
}

// Differs from DirName on repeated separators: for "a//b" this gives "a", DirName "a/".
std::string ParentFolder(const std::string& path) {
  size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && IsSeparator(dir.back())) dir.pop_back();
  return dir.empty() ? path.substr(0, 1) : dir;
}

bool IsAbsolute(std::string_view path) {
  if (path.starts_with('/')) return true;
  if (kSeparator != '\\') return false;
  if (path.starts_with('\\')) return true;
  // "C:x" is not absolute: without a separator after the colon it depends on that drive's current
  // folder.
  return path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);
}

#ifdef QUILLPOST_TEST_SEAMS
namespace {
// The injected error number of each FileCall; 0: none.
std::atomic<int> gFaults[4];
}  // namespace

int InjectedFault(FileCall call) {
  // Relaxed order is enough, as each slot is a lone number that guards no other data.
  return gFaults[static_cast<int>(call)].load(std::memory_order_relaxed);
}

FileFault::FileFault(FileCall call, int err) : call_(call) {
  gFaults[static_cast<int>(call)].store(err, std::memory_order_relaxed);
}

// Resets to 0, not to an earlier value, so of two overlapping faults for one call the first to end
// clears both.
FileFault::~FileFault() { gFaults[static_cast<int>(call_)].store(0, std::memory_order_relaxed); }
#endif

// The source is left at -1, so that two objects never own one handle.
FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, moving a lock onto itself would release it.
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
FileLock::~FileLock() { Release(); }

}  // namespace qp::os
