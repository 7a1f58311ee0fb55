// The program's commands: the command tree, the serve command (the root's action) and the
// auth command, and what start-up needs to build them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/error.h"
#include "proxy/settings.h"

namespace qp::app {

// The user's home directory from HOME; "$HOME is not defined" when unset or empty.
Result<std::string> HomeDir();
// <home>/.quillpost/session.json, cleaned lexically like any joined path.
std::string DefaultSessionPath(std::string_view home);

// The session path of the run: the session flag's value, where a leading "~/" stands for the
// home folder (client configurations pass their `env` values to the program as they are
// written, with no shell to expand it). Anything else, or a "~/" without a home, as it is.
std::string SessionPath(const cli::Context& root);

// quillpost (serve) with the flags app-id, api-hash, session, dry; quillpost auth with phone,
// password, new and (when the build can draw QR codes) qr; help commands and flags.
cli::Command CommandTree(const std::string& defaultSessionPath);

// Checks the app ID's range and that the session file exists, then serves MCP on standard
// input and output until the input ends and every request taken has been answered. With --dry
// runs the self-test.
Status Serve(const cli::Context& root);

// Logs the account in at the terminal, then logs the client configuration snippet. A failed
// login comes back as its error, which main reports under the auth command's failure message
// ("Failed to authenticate with Telegram"); an app ID out of range or a bad proxy setting is a
// usage error, returned before anything is logged.
Status AuthCommand(const cli::Context& auth);

// Telegram's api_id is a signed 32-bit integer: any other value is refused before anything is
// sent ("app-id: <value> is outside the signed 32-bit range"), never narrowed.
Status CheckAppId(int64_t appId);

// The configuration block for the MCP client: indented with tabs, the app ID as a string.
// A proxy setting, when one was used, is carried as TG_PROXY; without one the block is the
// same as ever. With `compact`, the same members on one line without white space.
std::string EncodeConfigSnippet(int64_t appId, std::string_view apiHash, std::string_view proxy = {},
                                bool compact = false);

// The --proxy setting: null when empty; an error of kind kUsage naming what is wrong.
Result<std::shared_ptr<const proxy::Settings>> ProxySetting(const cli::Context& root);

}  // namespace qp::app
