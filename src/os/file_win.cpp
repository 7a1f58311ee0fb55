// The file layer on Windows: UTF-16 paths, CreateFileW, durable replacement with MoveFileExW
// (write-through), owner-only access lists, LockFileEx.
#include "os/file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
// windows.h names ReplaceFileA/W through a macro; os::ReplaceFile is ours.
#undef ReplaceFile

#include <cerrno>
#include <memory>

#include "os/file_faults.h"
#include "os/system.h"
#include "os/win_util.h"

namespace qp::os::win {

// Converts in two passes: the first, with no output buffer, returns the length needed, and the
// second fills a string of that size. Empty input returns early because the API treats a length of
// 0 as an error. With flags 0, malformed UTF-8 becomes replacement characters instead of failing.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of Wide, with the same two passes and the same early return for empty input. The
// explicit length means no terminating zero is counted or written.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                              0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Folds Windows codes into errno values so that code can test for ENOENT or EACCES on either
// platform. Several codes share one value: a sharing violation and a denied access both become
// EACCES. A code without a counterpart is moved up by kSystemBase, which keeps it recognizable as
// a system code; MakeFolders relies on that when it picks the text.
int FromSystemError(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return kSystemBase + static_cast<int>(code);
  }
}

std::string SystemText(unsigned long code) {
  wchar_t* text = nullptr;
  // ALLOCATE_BUFFER makes the call store a buffer of its own in text, hence the cast of its
  // address and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string out = Narrow(std::wstring_view(text, n));
  LocalFree(text);
  // System messages end in a full stop and a line break, which would look wrong inside a longer
  // error line: "Access is denied.\r\n" becomes "Access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.'))
    out.pop_back();
  return out;
}

// Replaces the object's access list with a single entry giving the user of this process full
// access. The handle must have been opened with WRITE_DAC, as ReplaceFile and MakeFolders do for
// theirs.
bool ProtectOwnerOnly(void* handle) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it is made for the size it stores.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  bool ok = GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != 0;
  CloseHandle(token);
  if (!ok) return false;
  // Points into buffer, which therefore has to live until SetEntriesInAclW has built the list from
  // it.
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;

  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  // For a folder, this lets files and folders created inside it later inherit the same entry; on a
  // plain file it has no effect.
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user);
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
  // PROTECTED: nothing is inherited from the folder above.
  DWORD rc = SetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return rc == ERROR_SUCCESS;
}

}  // namespace qp::os::win

namespace qp::os {

using win::FromSystemError;
using win::Wide;

const char kSeparator = '\\';

namespace {

// Closes its handle on every way out of a function, including the early error returns. Code that
// closes h by hand must set it back to INVALID_HANDLE_VALUE, or it would be closed twice.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Has to be called right after the call that failed, because another system call in between may
// replace the thread's last error.
int LastError() { return FromSystemError(GetLastError()); }

// Wraps the calls a test can make fail (file_faults.h): false with the injected error in *err,
// else the call's own result with its error.
template <class Call>
bool Succeeds(FileCall call, int* err, Call&& doCall) {
  // Also resets *err to 0 when no fault is set, so a call that succeeds leaves no stale number
  // behind.
  if ((*err = InjectedFault(call)) != 0) return false;
  if (doCall()) return true;
  *err = LastError();
  return false;
}

}  // namespace

Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) {
  Handle f;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it a folder would
  // fail here as access denied instead of reaching the EISDIR check. Sharing everything lets
  // others write, rename or delete the file while it is being read.
  f.h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) {
    int err = LastError();
    // FromSystemError gives ENOENT for a missing folder on the way and for an invalid name too, so
    // those also count as no file.
    if (err == ENOENT) return std::optional<std::string>();
    return SysError("open", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f.h, &info)) return SysError("stat", path, LastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return SysError("read", path, EISDIR);
  if (GetFileType(f.h) != FILE_TYPE_DISK)
    return Error(ErrorKind::kIo, "read " + path + ": not a regular file");
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296. The cast comes before
  // the shift because shifting a 32-bit value by 32 is undefined.
  unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return SysError("read", path, EFBIG);

  std::string out;
  char buf[16384];
  while (true) {
    DWORD n = 0;
    // The leading :: picks the Windows function; a plain ReadFile would find the one being defined
    // here.
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return SysError("read", path, LastError());
    if (n == 0) break;
    out.append(buf, n);
    // Checked again because the file may have grown since its size was read.
    if (out.size() > maxBytes) return SysError("read", path, EFBIG);
  }
  return std::optional<std::string>(std::move(out));
}

std::ptrdiff_t RawWrite(int fd, const void* data, size_t size) {
  // _write takes an unsigned int count and returns an int, so one call is held to 1 GiB
  // (1073741824 bytes), which fits both. Larger data gives a short count, and the caller goes on
  // with the rest.
  unsigned int chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(size);
  return _write(fd, data, chunk);
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  const std::string dir = DirName(path);
  const std::string prefix =
      options.tempPrefix.empty() ? "." + BaseName(path) + ".tmp-" : options.tempPrefix;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string tmp;
  Handle f;
  // Only a name that is already taken leads to another try; other failures return at once. After
  // 100 taken names the result is EEXIST.
  for (int attempt = 0; attempt < 100 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned char r[6];
    if (!RandomBytes(r, sizeof r)) return SysError("create temporary file in", dir, EIO);
    std::string suffix;
    // sizeof kChars counts the terminating zero, so subtracting 1 leaves the 62 characters. A byte
    // of 200 gives 200 % 62 = 14, the letter o.
    for (unsigned char c : r) suffix.push_back(kChars[c % (sizeof kChars - 1)]);
    tmp = JoinPath(dir, prefix + suffix);
    // CREATE_NEW claims the name in one step, failing if it exists. The share mode of 0 keeps
    // others from opening the half-written file, and WRITE_DAC is needed for ProtectOwnerOnly
    // below.
    f.h = CreateFileW(Wide(tmp).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return SysError("create temporary file in", dir, LastError());
  }
  if (f.h == INVALID_HANDLE_VALUE) return SysError("create temporary file in", dir, EEXIST);

  int err = 0;
  Status status;
  // 077 covers the group and other bits. Mode 0600 has none of them, so the file is limited to its
  // owner; 0640 leaves 040, and the file keeps the access it got on creation.
  if ((options.mode & 077) == 0 && !win::ProtectOwnerOnly(f.h))
    status = SysError("chmod", tmp, err = LastError());
  // Writes at most 1 GiB at a time, since the count is a DWORD, and drops what was written from
  // the front of rest. Empty data skips the loop, and with it the injected write fault.
  for (std::string_view rest = data; status && !rest.empty();) {
    DWORD n = 0;
    DWORD chunk = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    if (int injected = InjectedFault(FileCall::kWrite)) {
      status = SysError("write", tmp, err = injected);
      break;
    }
    if (!WriteFile(f.h, rest.data(), chunk, &n, nullptr) || n == 0) {
      // A call that succeeds but writes nothing would make the loop run forever, so it ends as an
      // error, EIO if the system names none.
      status = SysError("write", tmp, err = n == 0 && GetLastError() == 0 ? EIO : LastError());
      break;
    }
    rest.remove_prefix(n);
  }
  // As on POSIX, the contents are flushed before the rename so that the final name never refers to
  // data still in memory.
  if (status && !Succeeds(FileCall::kSync, &err, [&] { return FlushFileBuffers(f.h) != 0; }))
    status = SysError("sync", tmp, err);
  // The file was opened without sharing, so the handle has to be closed before the move or the
  // delete can succeed. An earlier error takes precedence over one from closing.
  if (!CloseHandle(f.h) && status) status = SysError("close", tmp, err = LastError());
  f.h = INVALID_HANDLE_VALUE;
  if (status && !Succeeds(FileCall::kRename, &err, [&] {
        // WRITE_THROUGH makes the call return only after the move is on disk, so there is no
        // separate sync of the folder as on POSIX.
        return MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      }))
    status = SysError("rename", tmp, err);
  if (!status) {
    DeleteFileW(Wide(tmp).c_str());
    // Set last because DeleteFileW and the conversions before it could disturb errno; err still
    // holds the number of the step that failed.
    errno = err;
    return status;
  }
  return Status::Ok();
}

Status MakeFolders(const std::string& dir) {
  auto mkdirError = [&](const std::string& d, int err) {
    // Values from kSystemBase up are Windows codes, not errno values, so Reason words them; the
    // others use ErrorText, which keeps the capital letter as the POSIX version does.
    return Error(ErrorKind::kIo, "mkdir " + d + ": " + (err >= win::kSystemBase ? Reason(err) : ErrorText(err)));
  };
  DWORD attrs = GetFileAttributesW(Wide(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Status::Ok();
    return mkdirError(dir, ENOTDIR);
  }
  std::string parent = ParentFolder(dir);
  // "C:" is a drive, not a folder to make.
  if (parent != dir && parent != "." && !(parent.size() == 2 && parent[1] == ':')) {
    QP_TRY(MakeFolders(parent));
  }
  if (!CreateDirectoryW(Wide(dir).c_str(), nullptr)) {
    // Saved before the next call replaces the last error. If another process made the folder in
    // the meantime, that counts as success.
    int err = LastError();
    attrs = GetFileAttributesW(Wide(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return Status::Ok();
    return mkdirError(dir, err);
  }
  Handle d;
  // Reached only for a folder this call created, so existing folders keep their access lists.
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and changing its list needs WRITE_DAC.
  d.h = CreateFileW(Wide(dir).c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (d.h == INVALID_HANDLE_VALUE || !win::ProtectOwnerOnly(d.h)) return mkdirError(dir, LastError());
  return Status::Ok();
}

PathInfo Inspect(const std::string& path, bool followLinks) {
  PathInfo info;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    info.error = LastError();
    return info;
  }
  info.exists = true;
  info.isLink = !followLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  info.isFolder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.isRegular = !info.isFolder && !info.isLink;
  info.ownedByUser = true;
  info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // FILETIME counts 100 ns steps since 1601-01-01.
  const int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
  // Moves the start from 1601 to 1970 and turns 100 ns steps into nanoseconds. One second after
  // 1970 began, ticks is 116444736010000000; the difference of 10000000 times 100 gives
  // 1000000000.
  info.modifiedNanos = (ticks - 116444736000000000LL) * 100;
  Handle f;
  // Access 0 asks for information only, so a file whose contents can't be read can still be
  // identified. OPEN_REPARSE_POINT opens a link itself rather than what it leads to.
  f.h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                    nullptr);
  BY_HANDLE_FILE_INFORMATION id;
  // If the path can't be opened, device and inode stay at their initial values while the rest of
  // the information is still returned.
  if (f.h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(f.h, &id)) {
    info.device = id.dwVolumeSerialNumber;
    info.inode = (static_cast<uint64_t>(id.nFileIndexHigh) << 32) | id.nFileIndexLow;
  }
  return info;
}

Result<std::string> ReadLink(const std::string& path) {
  Handle f;
  // Opened without OPEN_REPARSE_POINT, so links are followed to the end: the result is the full
  // path of the final target, not the text stored in the link as on POSIX. A link whose target is
  // missing therefore fails here.
  f.h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return SysError("readlink", path, LastError());
  std::wstring target(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(f.h, target.data(), static_cast<DWORD>(target.size()), 0);
  if (n == 0 || n >= target.size()) return SysError("readlink", path, LastError());
  target.resize(n);
  if (target.starts_with(L"\\\\?\\")) target.erase(0, 4);
  return win::Narrow(target);
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return SysError("remove", path, LastError());
  return Status::Ok();
}

Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  // The search takes a pattern rather than a folder and delivers the first entry together with the
  // handle, which is why the loop tests at its end.
  HANDLE find = FindFirstFileW(Wide(JoinPath(dir, "*")).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return SysError("list", dir, LastError());
  do {
    std::string name = win::Narrow(entry.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &entry));
  // A search handle has to be closed with FindClose, not CloseHandle, so the Handle type above
  // can't be used for it.
  FindClose(find);
  return names;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // Sharing is wide open so that several processes can hold the file open at once; they wait for
  // each other in LockFileEx, not here.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("lock", path, LastError());
  if (GetLastError() != ERROR_ALREADY_EXISTS) win::ProtectOwnerOnly(h);
  OVERLAPPED at{};
  int err = 0;
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for its turn. The zeroed OVERLAPPED starts
  // the range at offset 0, and the two MAXDWORD halves give it the greatest length; a range may
  // reach past the end, so an empty file can be locked.
  if (!Succeeds(FileCall::kLock, &err,
                [&] { return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0; })) {
    CloseHandle(h);
    return SysError("lock", path, err);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::Release() {
  // INVALID_HANDLE_VALUE is -1 as an integer, so this skips a lock that is already released, and a
  // second Release does nothing.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
  handle_ = -1;
}


}  // namespace qp::os
