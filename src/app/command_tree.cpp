/*
 * Declares the program's commands and flags as data and works out where the session file lives.
 * CommandTree builds auth first, then the root that holds it, and attaches Serve and AuthCommand
 * as their actions. The default session path is passed in, so building the tree does not look up
 * the home folder. SessionPath resolves the chosen value later, when a command runs.
 */
#include <cstdlib>
#include <vector>

#include "app/commands.h"
#include "os/file.h"
#include "os/system.h"
#include "qr/qr.h"

namespace qp::app {
namespace {

cli::Flag MakeFlag(std::vector<std::string> names, cli::FlagType type, std::string usage) {
  cli::Flag flag;
  flag.names = std::move(names);
  flag.type = type;
  flag.usage = std::move(usage);
  return flag;
}

// Marks the flag as inherited, unlike RootOnly. AuthCommand reads app-id, api-hash, session and
// proxy through the root context, and all four are declared this way.
cli::Flag Global(cli::Flag flag, std::string env, bool required) {
  flag.env = std::move(env);
  flag.required = required;
  flag.inherited = true;
  return flag;
}

// A flag of the root alone with an environment variable: auth's screens do not list it.
cli::Flag RootOnly(cli::Flag flag, std::string env) {
  flag.env = std::move(env);
  return flag;
}

}  // namespace

cli::Command CommandTree(const std::string& defaultSessionPath) {
  using cli::FlagType;

  cli::Command auth;
  auth.name = "auth";
  auth.usage = "Authenticate with Telegram";
  cli::Flag phone = MakeFlag({"phone", "p"}, FlagType::kString, "Phone number to authenticate with");
  phone.required = true;
  // The phone flag must stay first, because the QR block below changes it as flags[0].
  auth.flags = {phone,
                MakeFlag({"password"}, FlagType::kString, "Password for 2FA if exists"),
                MakeFlag({"new"}, FlagType::kBool, "Remove old session and create new one")};
  // The QR login replaces the phone number; a build without a QR encoder leaves it out.
  if (qr::Available()) {
    // Ties the two flags together from the phone's side: it is required unless qr is given, and
    // the two exclude each other. Without a QR encoder neither rule is set and the phone stays
    // plainly required.
    auth.flags[0].unlessGiven = "qr";
    auth.flags[0].excludes = {"qr"};
    auth.flags.push_back(
        MakeFlag({"qr"}, FlagType::kBool, "Log in by scanning a QR code with the Telegram app"));
  }
  // Added after the optional qr flag so that help stays last in the list either way.
  auth.flags.push_back(cli::HelpFlag());
  auth.commands = {cli::HelpCommand()};
  auth.action = AuthCommand;
  auth.failureMessage = "Failed to authenticate with Telegram";

  cli::Command root;
  root.name = "quillpost";
  root.usage = "Quillpost server";
  cli::Flag session = Global(MakeFlag({"session"}, FlagType::kString, "Path to session file"),
                             "TG_SESSION_PATH", false);
  // Shown as the flag's default, so it should be the same path that DefaultSessionPath yields for
  // this user.
  session.defaultText = defaultSessionPath;
  session.showDefault = true;
  root.flags = {Global(MakeFlag({"app-id"}, FlagType::kInt64, "Telegram App ID"), "TG_APP_ID", true),
                Global(MakeFlag({"api-hash"}, FlagType::kString, "Telegram API Hash"), "TG_API_HASH", true),
                session,
                RootOnly(MakeFlag({"allow"}, FlagType::kString, "Only these dialogs, comma-separated"),
                         "TG_ALLOW"),
                RootOnly(MakeFlag({"read-only"}, FlagType::kBool, "Offer only the tools that read"),
                         "TG_READ_ONLY"),
                Global(MakeFlag({"proxy"}, FlagType::kString,
                                "Proxy for every connection (socks5://, http:// or an MTProxy link)"),
                       "TG_PROXY", false),
                MakeFlag({"dry"}, FlagType::kBool, "Test configuration"),
                Global(MakeFlag({"keep-connection"}, FlagType::kBool,
                                "Keep the connection to Telegram open between tool calls"),
                       "TG_KEEP_CONNECTION", false),
                cli::VersionFlag(),
                cli::HelpFlag()};
  root.version = QP_VERSION;
  // auth is moved from here, so its setup must be finished before this line.
  root.commands = {std::move(auth), cli::HelpCommand()};
  root.action = Serve;
  return root;
}

Result<std::string> HomeDir() { return os::HomeFolder(); }

// With a home of /home/u, "~/a.json" becomes /home/u/a.json. A bare "~" or "~name/a.json" does not
// match the prefix and is returned unchanged.
std::string SessionPath(const cli::Context& root) {
  std::string path = root.String("session");
  if (path.starts_with("~/")) {
    // A failed home lookup is not reported; control falls through and the path keeps its "~/".
    if (Result<std::string> home = HomeDir(); home) return os::CleanJoin(*home, path.substr(2));
  }
  return path;
}

// Takes the home folder as an argument rather than looking it up, so the result depends on the
// input alone.
std::string DefaultSessionPath(std::string_view home) {
  return os::CleanJoin(home, ".quillpost/session.json");
}

}  // namespace qp::app
