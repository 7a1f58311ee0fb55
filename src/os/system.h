// The rest of the platform: random bytes, the home folder, the standard streams, the terminal,
// local time, process identity and start-up. Each call states its POSIX form; the Windows
// form is named where it differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qp::os {

// ---- start-up ------------------------------------------------------------------------------

// The system's text for an error number of this layer: errno values (strerror) and, on
// Windows, system error codes offset by win::kSystemBase. Every message about a failed system
// call takes its reason from here.
std::string ErrorText(int err);

// Once, first thing in main. No core dump and no reading of the process's memory by other
// processes of the user (Linux: PR_SET_DUMPABLE 0); descriptors 0 to 2 that are closed get
// /dev/null, so that no file or socket takes their place; SIGPIPE ignored, so that a closed
// output fails a write instead of ending the process. Windows: Winsock started, the standard
// streams in binary mode (no "\r" added to a line), the console's code pages UTF-8.
// False when the standard descriptors could not be set up.
bool SetUpProcess();

// Keeps SIGPIPE from the calling thread and the threads it starts (nothing on Windows).
void BlockBrokenPipe();

// For a server that runs until it is told to stop: blocks SIGTERM and SIGINT in the calling
// thread and the threads it starts (to be taken by WaitForStopSignal), and ignores SIGPIPE.
void BlockStopSignals();
// Waits until SIGTERM or SIGINT arrives (Windows: Ctrl+C, Ctrl+Break or the console closing).
void WaitForStopSignal();

// Ends the process at once with `status`: no destructors, no atexit handlers (_exit).
[[noreturn]] void ExitNow(int status);

int ProcessId();
// False only when no process with this id exists (kill(pid, 0) fails with ESRCH).
bool ProcessExists(int pid);

// ---- random --------------------------------------------------------------------------------

// Fills `out` from the system's generator (getentropy, 256 bytes at a time; BCryptGenRandom).
// False when the generator failed.
bool RandomBytes(void* out, size_t size);

// ---- environment ---------------------------------------------------------------------------

// The user's home folder from HOME; "$HOME is not defined" when unset or empty. Windows:
// USERPROFILE, "%USERPROFILE% is not defined".
Result<std::string> HomeFolder();

// ---- standard streams ----------------------------------------------------------------------

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// read(2) on a descriptor, retried after EINTR: the bytes read, 0 at the end, -1 with errno.
std::ptrdiff_t Read(int fd, void* data, size_t size);
// write(2), retried after EINTR: the bytes written or -1 with errno.
std::ptrdiff_t Write(int fd, const void* data, size_t size);
void CloseFd(int fd);

// Opens `path` for appending, creating it owner-only (0600) when missing. The open never
// waits (a FIFO without a reader fails at once); once open, writes block. The descriptor, or
// Error(kIo, "open <path>: <system text>"), the system's text as it stands ("open /x/log:
// No such file or directory").
Result<int> OpenAppend(const std::string& path);

// ---- terminal ------------------------------------------------------------------------------

bool IsTerminal(int fd);

// Turns the terminal's echo on `fd` off (termios ECHO; Windows: the console's
// ENABLE_ECHO_INPUT) until the object is destroyed. Does nothing when `fd` is no terminal.
// POSIX: meanwhile SIGINT, SIGTERM, SIGHUP and SIGQUIT put the terminal's settings back
// before they end the process as they otherwise would. One at a time.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool changed_ = false;
  std::uint64_t saved_[8] = {};  // the terminal's settings before (opaque)
};

// True when colours can be written to the console on `fd` (Windows: virtual-terminal mode
// could be turned on; elsewhere always true).
bool EnableConsoleColours(int fd);

// ---- text ----------------------------------------------------------------------------------

// Whether the system's Unicode tables hold `r` as a printable character (iswprint_l in the
// C.UTF-8 locale; true when that locale is missing). Windows: GetStringTypeW's C1_DEFINED.
bool IsPrintableCodePoint(char32_t r);

// ---- time ----------------------------------------------------------------------------------

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// `unixSeconds` in the system's time zone (localtime_r after tzset; Windows: the time-zone
// API, not the C runtime's reading of TZ). nullopt when it cannot be converted.
std::optional<CivilTime> LocalTime(std::int64_t unixSeconds);

}  // namespace qp::os
