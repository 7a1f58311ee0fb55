// The interactive login at the terminal.
#pragma once

#include <cstdint>
#include <string>

#include <memory>

#include "common/error.h"
#include "proxy/settings.h"

namespace qp::telegram {

// Logs the account in and leaves an authorized session in the session file. With `isNew`
// the old session file is removed first. Prompts for the login code on standard output and
// reads one line of standard input.
// With `proxy` every connection goes through it.
Status Auth(const std::string& phone, int64_t appId, const std::string& apiHash,
            const std::string& sessionPath, const std::string& password, bool isNew,
            std::shared_ptr<const proxy::Settings> proxy = nullptr);

}  // namespace qp::telegram
