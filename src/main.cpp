// Start-up: logging first, then the default session path, then the command line. Errors come
// back here: main alone logs the fatal event that ends the program.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands.h"
#include "cli/cli.h"
#include "log/log.h"
#include "os/system.h"

int main(int argc, char** argv) {
  using namespace qp;
  // The process holds the account's key: no core dump of it, and no other process of the
  // user may read its memory. Closed standard descriptors get /dev/null; a closed standard
  // output or error fails the write (reported, then carried on) instead of ending the process.
  if (!os::SetUpProcess()) return 1;

  // Events carry their time as whole seconds since the Unix epoch; the console is the output
  // until a debug log file replaces it.
  log::UseConsole(os::kStderr, log::ColorFromEnvironment() && os::EnableConsoleColours(os::kStderr));

  if (const char* debugLog = getenv("TG_DEBUG_LOG"); debugLog != nullptr && *debugLog != '\0') {
    if (Status opened = log::UseFile(debugLog); !opened) {
      log::Fatal().Err(opened.error()).Msg("Failed to open debug log file");
    }
    log::Info().Msgf("Enabling debug logging to %s", debugLog);
  }

  Result<std::string> home = app::HomeDir();
  if (!home) log::Fatal().Err(home.error()).Msg("Failed to get home dir");
  const cli::Command tree = app::CommandTree(app::DefaultSessionPath(*home));

  cli::Ending ending = cli::Run(tree, std::vector<std::string>(argv + 1, argv + argc), cli::SystemIo());
  if (!ending.result) {
    const Error& error = ending.result.error();
    if (ending.failureMessage.empty()) log::Fatal().Msg(error.text);
    log::Fatal().Err(error).Msg(ending.failureMessage);
  }
  return *ending.result;
}
