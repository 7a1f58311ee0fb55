// The interactive login at the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "proxy/settings.h"

namespace qp::telegram {

// Logs the account in and leaves an authorized session in the session file. With `isNew`
// the login uses a new key whatever the file holds, and the file is replaced only once the
// login is done. Succeeds only when the file holds the logged-in key at the end. Prompts for
// the login code on standard output and reads one line of standard input. When the account has
// a two-step password, `password` is sent if `passwordGiven`; otherwise, with standard input a
// terminal, the password is asked for without echo, and without a terminal the empty
// `password` is sent. With `proxy` every connection goes through it.
Status Auth(const std::string& phone, int64_t appId, const std::string& apiHash,
            const std::string& sessionPath, const std::string& password, bool passwordGiven,
            bool isNew, std::shared_ptr<const proxy::Settings> proxy = nullptr);

// The same by QR code (qr_login.h): instead of asking for a code, draws the code of each login
// token on standard output (a black-on-white QR code when standard output is a terminal,
// followed by the tg://login link) until a logged-in Telegram app scans it. An account that
// is logged in already is only checked, as with Auth. Gives up after 5 minutes ("...: no scan
// within 5 minutes").
Status AuthQr(int64_t appId, const std::string& apiHash, const std::string& sessionPath,
              const std::string& password, bool passwordGiven, bool isNew,
              std::shared_ptr<const proxy::Settings> proxy = nullptr);

}  // namespace qp::telegram
