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

namespace qp::mtproto {

inline constexpr size_t kMaxPacket = 16u << 20;

struct ObfuscationKeys {
  Bytes encryptKey, encryptIv, decryptKey, decryptIv;
};

// 64 random bytes for the obfuscation header, redrawn until none of the forbidden patterns
// (0xef first byte, HTTP verbs, TLS record start, intermediate tags, zero bytes 4..7) remains.
Bytes RandomObfuscationInit(const std::function<Bytes(size_t)>& random);
// Keys of both directions from the 64-byte header (tag already written at 56..59). The
// secret is empty, 16 bytes, or 17 bytes whose leading 0xdd is dropped.
Result<ObfuscationKeys> DeriveObfuscationKeys(BytesView init, BytesView secret);

// How an obfuscated stream is set up: the secret (empty, 16 bytes, or 17 with a leading 0xdd),
// whether packets use the padded intermediate framing (tag dd dd dd dd) instead of the plain
// one (ee ee ee ee), and for an MTProxy the data centre written into init[60:62].
struct ObfuscationParams {
  BytesView secret;
  bool padded = false;
  std::optional<int16_t> dcId;
};

// The 64-byte header as it goes on the wire (init[0:56] + encrypted[56:64]) and the two
// keystreams that continue after it. Shared by the client's framing and the sandbox's MTProxy
// front, which reads the header from the other side.
struct ObfuscatedStart {
  Bytes header;
  std::unique_ptr<crypto::AesCtr> encrypt;
  std::unique_ptr<crypto::AesCtr> decrypt;
};
Result<ObfuscatedStart> StartObfuscation(BytesView init, const ObfuscationParams& params);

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
  // announces a length that no packet can have.
  Result<std::optional<Bytes>> Next();

 private:
  Bytes header_;
  bool padded_ = false;
  std::unique_ptr<crypto::AesCtr> encrypt_;
  std::unique_ptr<crypto::AesCtr> decrypt_;
  Bytes in_;
  size_t inPos_ = 0;
};

}  // namespace qp::mtproto
