// The first bytes of a TCP connection: the transport tag that chooses the framing, and the
// obfuscated form (a 64-byte header that sets up AES-256-CTR in both directions and carries the
// tag, encrypted, at 56..59). The connecting side writes the header (StartObfuscation), the
// accepting side reads it (AcceptObfuscation); both derive the keys here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"

namespace qp::wire {

// Intermediate (ee ee ee ee), padded intermediate (dd dd dd dd) and abridged (ef ef ef ef; a
// plain abridged connection opens with a single ef).
enum class TransportTag { kUnknown, kIntermediate, kPadded, kAbridged };
// The four bytes of a tag (empty for kUnknown).
BytesView TransportTagBytes(TransportTag tag);
// The tag that four bytes spell, kUnknown for anything else.
TransportTag ReadTransportTag(BytesView four);

// Keys as the connecting side uses them: it encrypts with init[8:40]/init[40:56] and decrypts
// with the same fields of the reversed header. The accepting side uses them the other way round.
struct ObfuscationKeys {
  Bytes encryptKey, encryptIv, decryptKey, decryptIv;
};

// 64 random bytes for the obfuscation header, redrawn until none of the forbidden patterns
// (0xef first byte, HTTP verbs, TLS record start, intermediate tags, zero bytes 4..7) remains.
Bytes RandomObfuscationInit(const std::function<Bytes(size_t)>& random);
// Keys of both directions from the 64-byte header (tag already written at 56..59). The
// secret is empty, 16 bytes, or 17 bytes whose leading 0xdd is dropped.
Result<ObfuscationKeys> DeriveObfuscationKeys(BytesView init, BytesView secret);
// The same without checks: `proxyKey`, when given (an MTProxy's key, any length), is hashed
// into both keys (SHA-256 of key and proxyKey). `init` is 64 bytes.
ObfuscationKeys ObfuscationKeysFor(BytesView init, std::optional<BytesView> proxyKey);

// How an obfuscated stream is set up: the secret (empty, 16 bytes, or 17 with a leading 0xdd),
// whether packets use the padded intermediate framing (tag dd dd dd dd) instead of the plain
// one (ee ee ee ee), and for an MTProxy the data centre written into init[60:62].
struct ObfuscationParams {
  BytesView secret;
  bool padded = false;
  std::optional<int16_t> dcId;
};

// The 64-byte header as it goes on the wire (init[0:56] + encrypted[56:64]) and the two
// keystreams that continue after it.
struct ObfuscatedStart {
  Bytes header;
  std::unique_ptr<crypto::AesCtr> encrypt;
  std::unique_ptr<crypto::AesCtr> decrypt;
};
Result<ObfuscatedStart> StartObfuscation(BytesView init, const ObfuscationParams& params);

// A received 64-byte header read back: the keystreams of the accepting side (decrypt continues
// with the bytes after the header), the tag and the DC id it carries (not checked here).
struct AcceptedObfuscation {
  Bytes tag;  // the four decrypted bytes at 56..59
  TransportTag transport = TransportTag::kUnknown;
  int16_t dcId = 0;
  std::unique_ptr<crypto::AesCtr> decrypt;
  std::unique_ptr<crypto::AesCtr> encrypt;
};
AcceptedObfuscation AcceptObfuscation(BytesView header64, std::optional<BytesView> proxyKey);

}  // namespace qp::wire
