// The interactive login at the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "proxy/settings.h"

namespace qp::telegram {

// What a login at the terminal is run with.
struct AuthOptions {
  int64_t appId = 0;
  std::string apiHash;
  std::string sessionPath;
  // The two-step password (--password), sent as it is when the account has one, even when
  // empty. Without one, a person at a terminal is asked for it without echo, and without a
  // terminal the empty password is sent.
  std::optional<std::string> password;
  // A new key whatever the file holds (--new); the file is replaced only once the login is done.
  bool fresh = false;
  // When set, every connection goes through this proxy.
  std::shared_ptr<const proxy::Settings> proxy;
};

// Logs the account in and leaves an authorized session in the session file. Succeeds only when
// the file holds the logged-in key at the end. Prompts for the login code on standard output
// and reads one line of standard input.
Status Auth(const std::string& phone, const AuthOptions& options);

// The same by QR code (qr_login.h): instead of asking for a code, draws the code of each login
// token on standard output (a black-on-white QR code when standard output is a terminal,
// followed by the tg://login link) until a logged-in Telegram app scans it. An account that
// is logged in already is only checked, as with Auth. Gives up after 5 minutes ("...: no scan
// within 5 minutes").
Status AuthQr(const AuthOptions& options);

}  // namespace qp::telegram
