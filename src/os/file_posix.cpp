// The file layer on POSIX.
#include "os/file.h"
#include "os/file_faults.h"
#include "os/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qp::os {

// Separator for paths on this platform; the functions below also write '/' directly when they
// build or split a path.
const char kSeparator = '/';

namespace {

// The calls a test can make fail (file_faults.h): -1 with the injected error in errno, else the
// system call's own result.
bool Injected(FileCall call) {
  // InjectedFault gives 0 when no fault is set, so a nonzero value is itself the errno to report
  // and the system call is skipped.
  if (int err = InjectedFault(call)) {
    errno = err;
    return true;
  }
  return false;
}
// Has the parameters and result WriteAll expects of a write call, so ReplaceFile can hand it over
// as a function.
std::ptrdiff_t FaultableWrite(int fd, const void* data, size_t size) {
  return Injected(FileCall::kWrite) ? -1 : ::write(fd, data, size);
}
int FaultableSync(int fd) { return Injected(FileCall::kSync) ? -1 : ::fsync(fd); }
int FaultableRename(const char* from, const char* to) {
  return Injected(FileCall::kRename) ? -1 : ::rename(from, to);
}
int FaultableLock(int fd) { return Injected(FileCall::kLock) ? -1 : ::flock(fd, LOCK_EX); }

}  // namespace

Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK matters for a FIFO: a plain read-only open would wait for a writer, while this one
  // returns at once and lets the S_ISREG check below refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is a success holding an empty optional, so callers can tell it from a file
    // that exists but can't be read.
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  // The Error argument is built before the call, so errno is read before close can overwrite it.
  auto fail = [fd](Error error) -> Result<std::optional<std::string>> {
    ::close(fd);
    return error;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error(ErrorKind::kIo, "read " + path + ": not a regular file"));
  // The limit is inclusive: five bytes pass with maxBytes 5 and give EFBIG with 4. Checking the
  // size first avoids reading a large file just to refuse it.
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

std::ptrdiff_t RawWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  const std::string dir = DirName(path);
  // The temporary file sits in the target's own folder because rename can't cross file systems.
  // For "/a/f" the template is "/a/.f.tmp-XXXXXX". Without a slash, find_last_of gives npos, and
  // npos + 1 wraps to 0, so the whole path is the name.
  std::string tmp = dir + "/" +
                    (options.tempPrefix.empty()
                         ? "." + path.substr(path.find_last_of('/') + 1) + ".tmp-"
                         : options.tempPrefix) +
                    "XXXXXX";
  // mkostemp overwrites the X's in place, so from here on tmp is the real name that the errors,
  // the rename and the unlink use.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in", dir, errno);

  int err = 0;
  Status status;
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode exactly, whatever the
  // umask. From here each step runs only while status is good, and err keeps the number of the
  // first failure.
  if (::fchmod(fd, options.mode) != 0) status = SysError("chmod", tmp, err = errno);
  if (status && (err = WriteAll(fd, data, FaultableWrite)) != 0) status = SysError("write", tmp, err);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete contents.
  if (status && FaultableSync(fd) != 0) status = SysError("sync", tmp, err = errno);
  // The descriptor is closed on failure too, but an earlier error is kept in preference to one
  // from close.
  if (::close(fd) != 0 && status) status = SysError("close", tmp, err = errno);
  if (status && FaultableRename(tmp.c_str(), path.c_str()) != 0) status = SysError("rename", tmp, err = errno);
  if (!status) {
    ::unlink(tmp.c_str());
    // unlink may change errno, so the number of the failed step is put back for callers that read
    // errno.
    errno = err;
    return status;
  }
  // Syncing the folder makes the rename itself durable. Its outcome is not reported, since the new
  // file is already in place by now.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Status::Ok();
}

// Unlike SysError, the reason keeps the system's capital letter ("mkdir /x: Permission denied").
static Error MkdirError(const std::string& dir, int err) {
  return Error(ErrorKind::kIo, "mkdir " + dir + ": " + ErrorText(err));
}

Status MakeFolders(const std::string& dir) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder here.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return MkdirError(dir, ENOTDIR);
  }
  std::string parent = ParentFolder(dir);
  // mkdir makes just the last component, so the parents come first; the recursion stops where the
  // parent is the path itself or ".".
  if (parent != dir && parent != ".") {
    QP_TRY(MakeFolders(parent));
  }
  // Mode 0700 applies to folders made here; ones that already exist keep their mode.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return MkdirError(dir, err);
  }
  return Status::Ok();
}

PathInfo Inspect(const std::string& path, bool followLinks) {
  PathInfo info;
  struct stat st;
  // isLink can be true only through lstat, as stat reports on the link's target.
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    info.error = errno;
    return info;
  }
  info.exists = true;
  info.isLink = S_ISLNK(st.st_mode);
  info.isFolder = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  static const uid_t user = ::geteuid();  // the program never changes it
  info.ownedByUser = st.st_uid == user;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
#ifdef __APPLE__
  info.modifiedNanos = static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  info.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return info;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  ssize_t n;
  // readlink cuts a long target off without an error, so a completely filled buffer may be
  // incomplete. A 255-byte target is accepted at once; one of 256 bytes is read again with 512.
  while ((n = ::readlink(path.c_str(), target.data(), target.size())) ==
         static_cast<ssize_t>(target.size())) {
    target.resize(target.size() * 2);
  }
  if (n < 0) return SysError("readlink", path, errno);
  target.resize(static_cast<size_t>(n));
  return target;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return Status::Ok();
}

Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("list", dir, errno);
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. O_CLOEXEC keeps a program
  // started later from inheriting the descriptor, which would hold the lock open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("lock", path, errno);
  // Without LOCK_NB flock waits until the lock is free; a signal can end that wait early, so EINTR
  // starts it again.
  while (FaultableLock(fd) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return SysError("lock", path, err);
  }
  return FileLock(fd);
}

void FileLock::Release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the lock
  // The -1 makes a second Release do nothing instead of closing a descriptor number that may since
  // have been reused.
  handle_ = -1;
}


}  // namespace qp::os
