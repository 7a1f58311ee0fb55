/*
 * Reads whole files, replaces them in one step and takes exclusive locks through POSIX calls.
 * Failures carry the operation, the path and usually the system's reason, with errno picked up
 * before a clean-up call can overwrite it. Interrupted reads, writes and lock waits are retried.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qp::file {

std::string Reason(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter so the reason reads on after a colon, but leaves text that opens with
  // two capitals, such as an acronym, alone.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(Reason(err));
  return Error(ErrorKind::kIo, std::move(text));
}

Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
  // then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is a success with an empty optional, distinct from an existing empty file,
    // which gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  auto fail = [fd](Error error) -> Result<std::optional<std::string>> {
    ::close(fd);
    return error;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error(ErrorKind::kIo, "read " + path + ": not a regular file"));
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) return fail(SysError("read", path, EFBIG));

  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after the fstat.
    if (out.size() > maxBytes) return fail(SysError("read", path, EFBIG));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

int WriteAll(int fd, std::string_view data, WriteCall write) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that makes no progress would loop for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Waits as long as another holder keeps the lock. The file is created when absent, and O_NOFOLLOW
// refuses a symbolic link as the last path component.
Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("lock", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return SysError("lock", path, err);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  const std::string dir = DirName(path);
  // The temporary sits beside the target because rename cannot cross file systems. For a path
  // without a slash, npos + 1 wraps to 0 and the whole path is the name. With no tempPrefix, "a/b"
  // gives "a/.b.tmp-XXXXXX", whose X's mkostemp fills in.
  std::string tmp = dir + "/" +
                    (options.tempPrefix.empty()
                         ? "." + path.substr(path.find_last_of('/') + 1) + ".tmp-"
                         : options.tempPrefix) +
                    "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in", dir, errno);

  int err = 0;
  Status status;
  if (::fchmod(fd, options.mode) != 0) status = SysError("chmod", tmp, err = errno);
  if (status && (err = WriteAll(fd, data)) != 0) status = SysError("write", tmp, err);
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  if (status && ::fsync(fd) != 0) status = SysError("sync", tmp, err = errno);
  if (::close(fd) != 0 && status) status = SysError("close", tmp, err = errno);
  if (status && ::rename(tmp.c_str(), path.c_str()) != 0) status = SysError("rename", tmp, err = errno);
  if (!status) {
    ::unlink(tmp.c_str());
    // unlink may have changed errno, so the value of the first failure is put back.
    errno = err;
    return status;
  }
  // Syncing the directory makes the rename itself durable. Its outcome is ignored, as the new file
  // is already in place.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Status::Ok();
}

}  // namespace qp::file
