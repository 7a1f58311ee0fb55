// The transport error: a packet of exactly four bytes, a negative little-endian code, that a
// server sends instead of a message (-404: unknown authorization key, -429: too many
// connections, -444: unknown data centre). Written by the sandbox, read by the client and the
// test client.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::wire {

Bytes EncodeTransportError(int32_t code);
// The code when `packet` is a transport error, nullopt when it is a message.
std::optional<int32_t> DecodeTransportError(BytesView packet);

// The Error for a transport error: kind kTransport, the code kept, text "transport error <code>".
Error TransportError(int32_t code);

}  // namespace qp::wire
