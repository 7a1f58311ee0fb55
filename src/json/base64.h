// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding required), and the
// URL-safe form for links.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qp::json {

std::string Base64Encode(std::string_view data);

// The URL-safe alphabet ('-' and '_' for '+' and '/') without padding, as in links.
std::string Base64UrlEncode(std::string_view data);

// Decodes padded standard base64. Line breaks (\r, \n) are skipped; anything else outside the
// alphabet, missing or misplaced padding fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qp::json
