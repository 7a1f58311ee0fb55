// Numeric IP addresses as the bytes a proxy request carries (network order).
#pragma once

#include <optional>
#include <string_view>

#include "common/bytes.h"

namespace qp::proxy {

// "1.2.3.4" -> 4 bytes; nullopt for anything else.
std::optional<Bytes> ParseIpv4(std::string_view text);
// "2001:db8::1" (also with an IPv4 tail) -> 16 bytes; nullopt for anything else.
std::optional<Bytes> ParseIpv6(std::string_view text);

}  // namespace qp::proxy
