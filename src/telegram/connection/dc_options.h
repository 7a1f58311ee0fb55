// Where the data centres are: Telegram's built-in production list and server keys, the test
// seam's replacement list, the configuration the server sends, and the choice of addresses
// for one data centre.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "mtproto/net.h"
#include "telegram/connection/session_file.h"
#include "tl/tl.h"

namespace qp::telegram {

// Nineteen dcOption entries of Telegram's production data centres 1 to 5, port 443.
const std::vector<DcOptionRecord>& BuiltinDcOptions();
// Telegram's published server RSA public key(s), PKCS#1 PEM.
std::string_view BuiltinServerKeysPem();

// "id=host:port,..." (IPv6 hosts in brackets) as one static option per entry.
Result<std::vector<DcOptionRecord>> ParseDcList(std::string_view text);

// The addresses to dial for `dc`: its options without media_only and cdn ones, static ones
// first; tcpo_only options go through the obfuscated transport with their secret.
std::vector<mtproto::Endpoint> ChooseAddresses(const std::vector<DcOptionRecord>& options,
                                               int32_t dc);

// The part of a decoded `config` that the session file keeps (dc_options in server order).
ConfigRecord ConfigFromTl(const tl::Object& config);

}  // namespace qp::telegram
