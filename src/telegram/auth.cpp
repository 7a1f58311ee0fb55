#include "telegram/auth.h"

namespace qp::telegram {

// Placeholder until the login conversation lands.
Status Auth(const std::string&, int64_t, const std::string&, const std::string&,
            const std::string&, bool) {
  return Error("login is not implemented yet");
}

}  // namespace qp::telegram
