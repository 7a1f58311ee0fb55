// TCP transport framing: the intermediate framing (4-byte little-endian length, then the
// payload), optionally carried inside the obfuscated stream (AES-256-CTR over every byte) for
// addresses that accept only obfuscated connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"
#include "wire/obfuscation.h"

namespace qp::mtproto {

inline constexpr size_t kMaxPacket = 16u << 20;

// The obfuscation header and its keys (wire/obfuscation.h).
using wire::DeriveObfuscationKeys;
using wire::ObfuscatedStart;
using wire::ObfuscationKeys;
using wire::ObfuscationParams;
using wire::RandomObfuscationInit;
using wire::StartObfuscation;

class Framing {
 public:
  // Plain intermediate framing: the header is ee ee ee ee.
  Framing();
  // Intermediate framing inside the obfuscated stream. `init` is the 64-byte random header;
  // bytes 56..59 are overwritten with the intermediate tag.
  static Result<Framing> Obfuscated(BytesView init, BytesView secret);
  // The same with the tag, padding and DC id of `params` (an MTProxy connection). Padded
  // packets carry 0 to 3 random bytes after the payload (what every server accepts); received
  // ones lose their padding (0 to 15 bytes) by the shape of the message inside.
  static Result<Framing> Obfuscated(BytesView init, const ObfuscationParams& params);
  ~Framing();
  Framing(Framing&&) noexcept;
  Framing& operator=(Framing&&) noexcept;

  // What to write before the first packet.
  const Bytes& header() const { return header_; }
  // One packet as it goes on the wire.
  Bytes Frame(BytesView payload);
  // Received bytes, in order.
  void Feed(const char* data, size_t n);
  // The next complete payload; nullopt when more bytes are needed; an error when the stream
  // announces a length that no packet can have, or when it starts with "HTTP" (a web server,
  // such as a captive portal or a proxy, answered in Telegram's place: "transport: the server
  // answered with HTTP: ...").
  Result<std::optional<Bytes>> Next();

 private:
  Bytes header_;
  bool padded_ = false;
  std::unique_ptr<crypto::AesCtr> encrypt_;
  std::unique_ptr<crypto::AesCtr> decrypt_;
  Bytes in_;
  size_t inPos_ = 0;
  Bytes rawHead_;  // the first 4 bytes as received, before any deobfuscation
};

}  // namespace qp::mtproto
