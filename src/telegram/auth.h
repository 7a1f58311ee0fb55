// The interactive login at the terminal.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace qp::telegram {

// Logs the account in and leaves an authorized session in the session file. With `isNew`
// the login uses a new key whatever the file holds, and the file is replaced only once the
// login is done. Succeeds only when the file holds the logged-in key at the end. Prompts for the login code on standard output and
// reads one line of standard input.
Status Auth(const std::string& phone, int64_t appId, const std::string& apiHash,
            const std::string& sessionPath, const std::string& password, bool isNew);

}  // namespace qp::telegram
