// Start-up: logging first, then the default session path, then the command line.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "cli/cli.h"
#include "log/log.h"

namespace {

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

int main(int argc, char** argv) {
  using namespace qp;
  // The process holds the account's key: no core dump of it, and no other process of the
  // user may read its memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!OpenStandardDescriptors()) return 1;

  // A closed standard output or error fails the write (reported, then carried on) instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Events carry their time as whole seconds since the Unix epoch; the console is the output
  // until a debug log file replaces it.
  log::UseConsole(STDERR_FILENO, log::ColorFromEnvironment());

  if (const char* debugLog = getenv("TG_DEBUG_LOG"); debugLog != nullptr && *debugLog != '\0') {
    if (Status opened = log::UseFile(debugLog); !opened) {
      log::Fatal().Err(opened.error()).Msg("Failed to open debug log file");
      return 1;
    }
    log::Info().Msgf("Enabling debug logging to %s", debugLog);
  }

  Result<std::string> home = app::HomeDir();
  if (!home) {
    log::Fatal().Err(home.error()).Msg("Failed to get home dir");
    return 1;
  }
  const cli::Command tree = app::CommandTree(app::DefaultSessionPath(*home));

  Result<int> status = cli::Run(tree, std::vector<std::string>(argv + 1, argv + argc), cli::SystemIo());
  if (!status) {
    log::Fatal().Msg(status.error().text);
    return 1;
  }
  return *status;
}
