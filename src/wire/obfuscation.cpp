#include "wire/obfuscation.h"

#include <cstring>
#include <string>

#include "wire/endian.h"

namespace qp::wire {
namespace {

constexpr char kIntermediateTag[4] = {'\xee', '\xee', '\xee', '\xee'};
constexpr char kPaddedTag[4] = {'\xdd', '\xdd', '\xdd', '\xdd'};
constexpr char kAbridgedTag[4] = {'\xef', '\xef', '\xef', '\xef'};

// Reads the first 8 bytes, so the caller checks the size first.
bool ForbiddenInit(BytesView init) {
  if (static_cast<uint8_t>(init[0]) == 0xef) return true;
  uint32_t first = ReadUInt(init.data());
  for (uint32_t bad : {0x44414548u, 0x54534f50u, 0x20544547u, 0x4954504fu, 0x02010316u,
                       0xddddddddu, 0xeeeeeeeeu}) {
    if (first == bad) return true;
  }
  return ReadUInt(init.data() + 4) == 0;
}

}  // namespace

BytesView TransportTagBytes(TransportTag tag) {
  switch (tag) {
    case TransportTag::kIntermediate: return BytesView(kIntermediateTag, 4);
    case TransportTag::kPadded: return BytesView(kPaddedTag, 4);
    case TransportTag::kAbridged: return BytesView(kAbridgedTag, 4);
    case TransportTag::kUnknown: break;
  }
  return {};
}

TransportTag ReadTransportTag(BytesView four) {
  for (TransportTag t : {TransportTag::kIntermediate, TransportTag::kPadded, TransportTag::kAbridged}) {
    if (four == TransportTagBytes(t)) return t;
  }
  return TransportTag::kUnknown;
}

Bytes RandomObfuscationInit(const std::function<Bytes(size_t)>& random) {
  // A draw of the wrong size is repeated too, so `random` has to deliver 64 acceptable bytes at
  // some point for this to return.
  while (true) {
    Bytes init = random(64);
    if (init.size() == 64 && !ForbiddenInit(init)) return init;
  }
}

ObfuscationKeys ObfuscationKeysFor(BytesView init, std::optional<BytesView> proxyKey) {
  // Reversed bytes 8..39 are header bytes 55 down to 24, and 40..55 are 23 down to 8. Bytes 56..63
  // enter no key, so both sides derive the same keys although those bytes are encrypted on the
  // way.
  Bytes reversed(init.rbegin(), init.rend());
  ObfuscationKeys k;
  k.encryptKey = Bytes(init.substr(8, 32));
  k.encryptIv = Bytes(init.substr(40, 16));
  k.decryptKey = reversed.substr(8, 32);
  k.decryptIv = reversed.substr(40, 16);
  if (proxyKey) {
    k.encryptKey = crypto::Sha256(k.encryptKey + Bytes(*proxyKey));
    k.decryptKey = crypto::Sha256(k.decryptKey + Bytes(*proxyKey));
  }
  return k;
}

Result<ObfuscationKeys> DeriveObfuscationKeys(BytesView init, BytesView secret) {
  if (init.size() != 64) return Error("obfuscation header must be 64 bytes");
  // Only the local view is shortened: 17 bytes become the 16 that the next test wants.
  if (secret.size() == 17 && static_cast<uint8_t>(secret[0]) == 0xdd) secret.remove_prefix(1);
  if (!secret.empty() && secret.size() != 16) {
    return Error("unsupported obfuscation secret of " + std::to_string(secret.size()) + " bytes");
  }
  // An empty secret must become nullopt, since an empty proxyKey would still hash the keys.
  return ObfuscationKeysFor(init, secret.empty() ? std::nullopt : std::optional<BytesView>(secret));
}

Result<ObfuscatedStart> StartObfuscation(BytesView init, const ObfuscationParams& params) {
  if (init.size() != 64) return Error("obfuscation header must be 64 bytes");
  Bytes header(init);
  std::memcpy(header.data() + 56, params.padded ? kPaddedTag : kIntermediateTag, 4);
  if (params.dcId) {
    // Low byte first: -2 is 0xfffe and is written as fe ff.
    header[60] = static_cast<char>(static_cast<uint16_t>(*params.dcId) & 0xff);
    header[61] = static_cast<char>(static_cast<uint16_t>(*params.dcId) >> 8);
  }
  auto keys = DeriveObfuscationKeys(header, params.secret);
  QP_TRY(keys);
  ObfuscatedStart start;
  start.encrypt = std::make_unique<crypto::AesCtr>(keys->encryptKey, keys->encryptIv);
  start.decrypt = std::make_unique<crypto::AesCtr>(keys->decryptKey, keys->decryptIv);
  Bytes encrypted = header;
  // All 64 bytes are encrypted although only the last 8 are used, because this moves the keystream
  // past the header.
  start.encrypt->Apply(encrypted.data(), encrypted.size());
  // Bytes 0..55 stay unencrypted: the accepting side needs them to derive the keys.
  std::memcpy(header.data() + 56, encrypted.data() + 56, 8);
  start.header = std::move(header);
  return start;
}

AcceptedObfuscation AcceptObfuscation(BytesView header64, std::optional<BytesView> proxyKey) {
  ObfuscationKeys k = ObfuscationKeysFor(header64, proxyKey);
  AcceptedObfuscation a;
  // What the connecting side encrypts with, this side decrypts with, and the reverse.
  a.decrypt = std::make_unique<crypto::AesCtr>(k.encryptKey, k.encryptIv);
  a.encrypt = std::make_unique<crypto::AesCtr>(k.decryptKey, k.decryptIv);
  Bytes clear(header64);
  a.decrypt->Apply(clear.data(), clear.size());
  a.tag = clear.substr(56, 4);
  a.transport = ReadTransportTag(a.tag);
  // The casts to uint8_t prevent sign extension of the low byte; fe ff comes back as -2.
  a.dcId = static_cast<int16_t>(static_cast<uint8_t>(clear[60]) | static_cast<uint8_t>(clear[61]) << 8);
  return a;
}

}  // namespace qp::wire
