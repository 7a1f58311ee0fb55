// Logged-in keys made at start-up for tests: `--preauth PHONE:PATH` binds a fresh key on the
// account's data centre to its user and writes a complete session file for it, so a test can
// start with an authorized client without running the login.
#pragma once

#include <string>

#include "api.h"
#include "common/error.h"
#include "world.h"

namespace qp::sandbox {

// The session file text for `key` (the program's session file format, version 1), with the
// configuration that help.getConfig on the key's data centre answers.
std::string SessionFileText(const KeyRecord& key, const std::vector<DcAddress>& dcs);

// Creates and binds the key for the account with `phone` and writes its session file to
// `path` (mode 0600, written atomically).
Status Preauthorize(World& world, const std::string& phone, const std::string& path);

}  // namespace qp::sandbox
