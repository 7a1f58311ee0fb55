// Random bytes, the environment, the standard streams, the console, local time and start-up on
// Windows.
#include "os/system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/win_util.h"

namespace qp::os {

std::string ErrorText(int err) {
  if (err >= win::kSystemBase) return win::SystemText(static_cast<unsigned long>(err - win::kSystemBase));
  return std::strerror(err);
}

namespace {

HANDLE ConsoleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  if (stopEvent != nullptr) SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

bool SetUpProcess() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  // The MCP lines and the log are bytes: no "\r" is added before a "\n", none is taken away.
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  // Names, the prompts' emoji and typed text are UTF-8 both ways.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // No error boxes for a missing disk and the like: errors come back as values.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  return true;
}

void BlockBrokenPipe() {}

void BlockStopSignals() {
  if (stopEvent == nullptr) stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void WaitForStopSignal() {
  if (stopEvent == nullptr) BlockStopSignals();
  WaitForSingleObject(stopEvent, INFINITE);
}

void ExitNow(int status) { _exit(status); }

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessExists(int pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (p == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool running = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  CloseHandle(p);
  return running;
}

bool RandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

Result<std::string> HomeFolder() {
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return Error("%USERPROFILE% is not defined");
  return win::Narrow(home);
}

std::ptrdiff_t Read(int fd, void* data, size_t size) {
  unsigned int chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(size);
  return _read(fd, data, chunk);
}

std::ptrdiff_t Write(int fd, const void* data, size_t size) {
  unsigned int chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(size);
  return _write(fd, data, chunk);
}

void CloseFd(int fd) { _close(fd); }

Result<int> OpenAppend(const std::string& path) {
  auto failed = [&path](int err) { return Error(ErrorKind::kIo, "open " + path + ": " + ErrorText(err)); };
  HANDLE h = CreateFileW(win::Wide(path).c_str(), FILE_APPEND_DATA | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The C runtime's text of the nearest errno value, as for every descriptor error.
    const int err = win::FromSystemError(GetLastError());
    return failed(err >= win::kSystemBase ? EACCES : err);
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) win::ProtectOwnerOnly(h);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    CloseHandle(h);
    return failed(err);
  }
  return fd;
}

bool IsTerminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(ConsoleOf(fd), &mode) != 0;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  DWORD mode = 0;
  HANDLE h = ConsoleOf(fd);
  if (!GetConsoleMode(h, &mode)) return;
  saved_[0] = mode;
  changed_ = SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

EchoOff::~EchoOff() {
  if (changed_) SetConsoleMode(ConsoleOf(fd_), static_cast<DWORD>(saved_[0]));
}

bool EnableConsoleColours(int fd) {
  HANDLE h = ConsoleOf(fd);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return true;  // not a console: a file or pipe takes the bytes
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool IsPrintableCodePoint(char32_t r) {
  wchar_t units[2];
  int n = 1;
  if (r > 0xFFFF) {
    r -= 0x10000;
    units[0] = static_cast<wchar_t>(0xD800 + (r >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + (r & 0x3FF));
    n = 2;
  } else {
    units[0] = static_cast<wchar_t>(r);
  }
  WORD types[2] = {};
  if (!GetStringTypeW(CT_CTYPE1, units, n, types)) return true;
  return (types[0] & C1_DEFINED) != 0 && (types[0] & C1_CNTRL) == 0;
}

std::optional<CivilTime> LocalTime(std::int64_t unixSeconds) {
  // Unix seconds to a FILETIME (100 ns since 1601), then through the system's time zone with
  // its daylight-saving rules for that year.
  constexpr std::int64_t kEpochDifference = 11644473600LL;
  if (unixSeconds < -kEpochDifference || unixSeconds > 910692730085LL) return std::nullopt;
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<unsigned long long>(unixSeconds + kEpochDifference) * 10000000ULL;
  FILETIME ft{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc)) return std::nullopt;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
  return CivilTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace qp::os
