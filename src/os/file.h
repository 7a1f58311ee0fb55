// Files: reading one whole with a size limit, writing all of a buffer, replacing one atomically
// and durably with owner-only protection, making folders, path helpers, a cross-process lock,
// and turning a system error number into an Error. Every error made here has kind kIo and reads
// "<operation> <path>: <reason>", the reason being the system's text for the error with a
// lower-case first letter ("open /x/s.json: permission denied").
//
// In test builds, file_faults.h makes the write, sync, rename and lock calls fail on demand.
//
// Paths are UTF-8. On Windows they are turned into UTF-16 for the system, both '/' and '\' are
// separators, and "owner-only" is an access list that grants the current user alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qp::os {

// The folder separator of the platform: '/', or '\' on Windows.
extern const char kSeparator;

// os::ErrorText(err) with its first letter in lower case, unless the first word is an acronym.
std::string Reason(int err);

// Error(kIo, "<op> <path>: <Reason(err)>").
Error SysError(std::string_view op, std::string_view path, int err);

// The whole regular file at `path`, or nullopt when nothing exists there. The open never waits
// (O_NONBLOCK): a FIFO is refused rather than opened for a writer that may never come. Errors:
// "open <path>: ...", "stat <path>: ...", "read <path>: is a directory", "read <path>: not a
// regular file", "read <path>: file too large" (more than `maxBytes` bytes), "read <path>: ...".
Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes);

// The call WriteAll makes for each piece: os::RawWrite, or a twin in tests that injects
// faults. Returns the bytes written, or -1 with the error in errno.
using WriteCall = std::ptrdiff_t (*)(int fd, const void* data, size_t size);

// write(2) on a descriptor (on Windows the C runtime's _write).
std::ptrdiff_t RawWrite(int fd, const void* data, size_t size);

// Writes all of `data` to `fd`, retrying after EINTR and after partial writes. Returns 0, or the
// errno of the call that failed (EIO if a call wrote nothing without an error).
int WriteAll(int fd, std::string_view data, WriteCall write = RawWrite);

struct ReplaceOptions {
  // The new file's permissions, set with fchmod so that the umask does not narrow them. On
  // Windows, a mode without group and other bits gives the owner-only access list; any other
  // leaves the folder's inherited access.
  unsigned mode = 0600;
  // Start of the temporary file's name in the target's folder; six random characters follow.
  // Empty means "." + file name + ".tmp-".
  std::string tempPrefix;
};

// Replaces the file at `path` with `data` so that no reader ever sees a cut or empty file, and
// the new contents survive a crash once this returns: writes a temporary file in the same
// folder, fsyncs it, renames it over `path`, then fsyncs the folder (a failure of that last
// step is ignored: the file is complete either way). On Windows: flush, then MoveFileExW with
// replace and write-through. `path` must not be a symbolic link; the link would be replaced,
// not its target. On failure the temporary file is removed, `path` is untouched, errno holds
// the failing call's error, and the Error reads "create temporary file in <folder>: ...", or
// "chmod|write|sync|close|rename <temporary file>: ...".
Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// The folder part of `path`: "." when it has no separator, "/" for a file at the root.
std::string DirName(const std::string& path);

// The last part of `path` (all of it when it has no separator).
std::string BaseName(const std::string& path);

// `dir`, the platform's separator, `name` (nothing is removed: "/" and "x" give "//x").
std::string JoinPath(std::string_view dir, std::string_view name);

// `dir` cleaned lexically (no empty or "." elements, ".." removes the element before it, a
// leading ".." of a relative path stays), then `rest`, whose '/'s become the platform's
// separator: CleanJoin("/home/a/../b/", ".x/y") is "/home/b/.x/y".
std::string CleanJoin(std::string_view dir, std::string_view rest);

// The folder of a path: everything before the last separator, with trailing separators
// removed; "." when there is none, "/" when only separators are left.
std::string ParentFolder(const std::string& path);

// True when `path` is absolute on this platform ("/x"; on Windows "C:\x", "\\server\x" too).
bool IsAbsolute(std::string_view path);

// Makes `dir` and every missing folder above it, each readable by the owner only (0700; on
// Windows the owner-only access list). An existing folder is left as it is. Errors:
// "mkdir <folder>: <system text>", the system's text as it stands ("Not a directory" when a
// file stands in the way).
Status MakeFolders(const std::string& dir);

// What lstat (or stat, following links) tells of a path.
struct PathInfo {
  bool exists = false;
  bool isLink = false;
  bool isFolder = false;
  bool isRegular = false;
  bool ownedByUser = false;  // owned by the effective user (Windows: always true)
  int error = 0;             // the error number when !exists
  // What tells one version of a file from another: device and inode (Windows: volume serial
  // number and file index), size, and the last modification in nanoseconds since the epoch.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanos = 0;
};
PathInfo Inspect(const std::string& path, bool followLinks);

// The target a symbolic link holds, or an Error "readlink <path>: ...".
Result<std::string> ReadLink(const std::string& path);

// Removes a file. A missing file is a failure. Error: "remove <path>: <reason>".
Status RemoveFile(const std::string& path);

// The names of the entries of a folder ("." and ".." left out). Error: "list <dir>: <reason>".
Result<std::vector<std::string>> ListFolder(const std::string& dir);

// An exclusive lock on a file that other processes honour (flock; LockFileEx on Windows),
// held until the object is destroyed. The file is created (owner-only) when missing and never
// followed when it is a symbolic link.
class FileLock {
 public:
  // Waits until the lock is free. Error: "lock <path>: <reason>".
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void Release();
  std::intptr_t handle_ = -1;
};

}  // namespace qp::os
