// Random bytes, the environment, the standard streams, the terminal, local time and start-up
// on POSIX. The Linux-only extras sit behind the one __linux__ block below.
#include "os/system.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace qp::os {
namespace {

#ifdef __linux__
// The process holds the account's key: no core dump of it, and no other process of the user
// may read its memory (ptrace, /proc/<pid>/mem).
void ProtectMemory() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
#else
void ProtectMemory() {}
#endif

// Descriptors 0 to 2 that are closed at start get /dev/null. Otherwise the next file or
// socket the program opens would take their place: log lines written into the Telegram
// connection, the code prompt reading an internal descriptor.
bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);  // the lowest free descriptor: `fd` itself
    if (null < 0) return false;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return true;
}

}  // namespace

std::string ErrorText(int err) { return std::strerror(err); }

bool SetUpProcess() {
  ProtectMemory();
  if (!OpenStandardDescriptors()) return false;
  signal(SIGPIPE, SIG_IGN);
  return true;
}

void BlockBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStopSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void ExitNow(int status) { _exit(status); }

int ProcessId() { return static_cast<int>(getpid()); }

bool ProcessExists(int pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

bool RandomBytes(void* out, size_t size) {
  // getentropy gives at most 256 bytes a call.
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    size_t chunk = size < 256 ? size : 256;
    if (getentropy(p, chunk) != 0) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

Result<std::string> HomeFolder() {
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

std::ptrdiff_t Read(int fd, void* data, size_t size) {
  while (true) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t Write(int fd, const void* data, size_t size) {
  while (true) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void CloseFd(int fd) { ::close(fd); }

Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Error(ErrorKind::kIo, "open " + path + ": " + ErrorText(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

static_assert(sizeof(termios) <= sizeof(std::uint64_t[8]));

namespace {

// While echo is off, a signal that ends the process (Ctrl-C, kill, a closed terminal window)
// would leave the terminal without echo for the shell and everything typed after. These
// handlers put the settings back first, then let the signal end the process as it would have.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int gEchoFd = -1;
termios gEchoSaved;
struct sigaction gEchoOld[std::size(kEndingSignals)];

void RestoreEchoAndEnd(int sig) {
  tcsetattr(gEchoFd, TCSANOW, &gEchoSaved);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) sigaction(sig, &gEchoOld[i], nullptr);
  }
  raise(sig);  // delivered once this handler returns, under the old disposition
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  std::memcpy(saved_, &t, sizeof t);
  gEchoFd = fd;
  gEchoSaved = t;
  struct sigaction restore {};
  restore.sa_handler = RestoreEchoAndEnd;
  sigemptyset(&restore.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &gEchoOld[i]);
    // A signal the process ignores (nohup) ends nothing: it keeps being ignored.
    if (gEchoOld[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &restore, nullptr);
  }
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  changed_ = tcsetattr(fd, TCSAFLUSH, &t) == 0;
}

EchoOff::~EchoOff() {
  if (gEchoFd == fd_) {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &gEchoOld[i], nullptr);
    gEchoFd = -1;
  }
  if (!changed_) return;
  termios t;
  std::memcpy(&t, saved_, sizeof t);
  tcsetattr(fd_, TCSAFLUSH, &t);
}

bool EnableConsoleColours(int) { return true; }

bool IsPrintableCodePoint(char32_t r) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 == static_cast<locale_t>(0) || iswprint_l(static_cast<wint_t>(r), utf8);
}

std::optional<CivilTime> LocalTime(std::int64_t unixSeconds) {
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { tzset(); });
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm parts {};
  if (!localtime_r(&t, &parts)) return std::nullopt;
  return CivilTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace qp::os
