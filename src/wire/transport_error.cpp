/*
 * Converts a transport error code to and from its four wire bytes and wraps it in an Error.
 */
#include "wire/transport_error.h"

#include <string>

#include "wire/endian.h"

namespace qp::wire {

Bytes EncodeTransportError(int32_t code) {
  return Le32(static_cast<uint32_t>(code));
}

std::optional<int32_t> DecodeTransportError(BytesView packet) {
  // Length alone decides; the sign is not checked, so 1 decodes too.
  if (packet.size() != 4) return std::nullopt;
  return static_cast<int32_t>(ReadUInt(packet.data()));
}

Error TransportError(int32_t code) {
  Error e(ErrorKind::kTransport, "transport error " + std::to_string(code));
  e.transportCode = code;
  return e;
}

}  // namespace qp::wire
