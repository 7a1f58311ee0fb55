#include "wire/transport_error.h"

#include <string>

namespace qp::wire {

Bytes EncodeTransportError(int32_t code) {
  auto v = static_cast<uint32_t>(code);
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

std::optional<int32_t> DecodeTransportError(BytesView packet) {
  if (packet.size() != 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(packet[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

Error TransportError(int32_t code) {
  Error e(ErrorKind::kTransport, "transport error " + std::to_string(code));
  e.transportCode = code;
  return e;
}

}  // namespace qp::wire
