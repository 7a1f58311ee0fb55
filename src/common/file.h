// Files: reading one whole with a size limit, writing all of a buffer, replacing one atomically
// and durably, and turning errno into an Error. Every error made here has kind kIo and reads
// "<operation> <path>: <reason>", the reason being the system's text for errno with a lower-case
// first letter ("open /x/s.json: permission denied").
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace qp::file {

// std::strerror(err) with its first letter in lower case, unless the first word is an acronym.
std::string Reason(int err);

// Error(kIo, "<op> <path>: <Reason(err)>").
Error SysError(std::string_view op, std::string_view path, int err);

// The whole regular file at `path`, or nullopt when nothing exists there. The open never waits
// (O_NONBLOCK): a FIFO is refused rather than opened for a writer that may never come. Errors:
// "open <path>: ...", "stat <path>: ...", "read <path>: is a directory", "read <path>: not a
// regular file", "read <path>: file too large" (more than `maxBytes` bytes), "read <path>: ...".
Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes);

// The call WriteAll makes for each piece; ::write, or a twin in tests that injects faults.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);

// Writes all of `data` to `fd`, retrying after EINTR and after partial writes. Returns 0, or the
// errno of the call that failed (EIO if a call wrote nothing without an error).
int WriteAll(int fd, std::string_view data, WriteCall write = ::write);

struct ReplaceOptions {
  // The new file's permissions, set with fchmod so that the umask does not narrow them.
  mode_t mode = 0600;
  // Start of the temporary file's name in the target's folder; mkostemp appends six random
  // characters. Empty means "." + file name + ".tmp-".
  std::string tempPrefix;
};

// Replaces the file at `path` with `data` so that no reader ever sees a cut or empty file, and
// the new contents survive a crash once this returns: writes a temporary file in the same
// folder, fsyncs it, renames it over `path`, then fsyncs the folder (a failure of that last
// step is ignored: the file is complete either way). `path` must not be a symbolic link; the
// link would be replaced, not its target. On failure the temporary file is removed, `path` is
// untouched, errno holds the failing call's error, and the Error reads "create temporary file
// in <folder>: ...", or "chmod|write|sync|close|rename <temporary file>: ...".
Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// An exclusive advisory lock (flock) on the file at `path`, which is created with mode 0600 when
// missing and never followed when it is a symbolic link. Waits while another process, or another
// descriptor of this one, holds it; released when the object goes (or the process ends).
// Error: "lock <path>: <reason>".
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The folder part of `path`: "." when it has no slash, "/" for a file at the root.
std::string DirName(const std::string& path);

}  // namespace qp::file
