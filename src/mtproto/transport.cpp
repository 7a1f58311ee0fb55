#include "mtproto/transport.h"

#include <algorithm>
#include <cstring>

#include "mtproto/wire.h"

namespace qp::mtproto {
namespace {

constexpr char kIntermediateTag[4] = {'\xee', '\xee', '\xee', '\xee'};
constexpr char kPaddedTag[4] = {'\xdd', '\xdd', '\xdd', '\xdd'};

bool ForbiddenInit(BytesView init) {
  if (static_cast<uint8_t>(init[0]) == 0xef) return true;
  uint32_t first = ReadUInt(init.data());
  for (uint32_t bad : {0x44414548u, 0x54534f50u, 0x20544547u, 0x4954504fu, 0x02010316u,
                       0xddddddddu, 0xeeeeeeeeu}) {
    if (first == bad) return true;
  }
  return ReadUInt(init.data() + 4) == 0;
}

// Padded intermediate packets carry up to 15 random bytes after the payload; the payload's
// own shape gives its length: a transport error is 4 bytes, a plain message tells its length,
// an encrypted one is 24 bytes of header and whole 16-byte blocks.
size_t UnpaddedSize(BytesView p) {
  if (p.size() < 24) return 4;
  if (ReadLong(p.data()) == 0) {
    size_t len = 20 + size_t{ReadUInt(p.data() + 16)};
    return len <= p.size() ? len : p.size();
  }
  return 24 + (p.size() - 24) / 16 * 16;
}

}  // namespace

Bytes RandomObfuscationInit(const std::function<Bytes(size_t)>& random) {
  while (true) {
    Bytes init = random(64);
    if (init.size() == 64 && !ForbiddenInit(init)) return init;
  }
}

Result<ObfuscationKeys> DeriveObfuscationKeys(BytesView init, BytesView secret) {
  if (init.size() != 64) return Error("obfuscation header must be 64 bytes");
  if (secret.size() == 17 && static_cast<uint8_t>(secret[0]) == 0xdd) secret.remove_prefix(1);
  if (!secret.empty() && secret.size() != 16) {
    return Error("unsupported obfuscation secret of " + std::to_string(secret.size()) + " bytes");
  }
  Bytes reversed(init.rbegin(), init.rend());
  ObfuscationKeys k;
  k.encryptKey = Bytes(init.substr(8, 32));
  k.encryptIv = Bytes(init.substr(40, 16));
  k.decryptKey = reversed.substr(8, 32);
  k.decryptIv = reversed.substr(40, 16);
  if (!secret.empty()) {
    k.encryptKey = crypto::Sha256(k.encryptKey + Bytes(secret));
    k.decryptKey = crypto::Sha256(k.decryptKey + Bytes(secret));
  }
  return k;
}

Framing::Framing() : header_(kIntermediateTag, 4) {}
Framing::~Framing() = default;
Framing::Framing(Framing&&) noexcept = default;
Framing& Framing::operator=(Framing&&) noexcept = default;

Result<ObfuscatedStart> StartObfuscation(BytesView init, const ObfuscationParams& params) {
  if (init.size() != 64) return Error("obfuscation header must be 64 bytes");
  Bytes header(init);
  std::memcpy(header.data() + 56, params.padded ? kPaddedTag : kIntermediateTag, 4);
  if (params.dcId) {
    header[60] = static_cast<char>(static_cast<uint16_t>(*params.dcId) & 0xff);
    header[61] = static_cast<char>(static_cast<uint16_t>(*params.dcId) >> 8);
  }
  auto keys = DeriveObfuscationKeys(header, params.secret);
  QP_TRY(keys);
  ObfuscatedStart start;
  start.encrypt = std::make_unique<crypto::AesCtr>(keys->encryptKey, keys->encryptIv);
  start.decrypt = std::make_unique<crypto::AesCtr>(keys->decryptKey, keys->decryptIv);
  Bytes encrypted = header;
  start.encrypt->Apply(encrypted.data(), encrypted.size());
  std::memcpy(header.data() + 56, encrypted.data() + 56, 8);
  start.header = std::move(header);
  return start;
}

Result<Framing> Framing::Obfuscated(BytesView init, BytesView secret) {
  return Obfuscated(init, ObfuscationParams{secret, false, std::nullopt});
}

Result<Framing> Framing::Obfuscated(BytesView init, const ObfuscationParams& params) {
  auto start = StartObfuscation(init, params);
  QP_TRY(start);
  Framing f;
  f.encrypt_ = std::move(start->encrypt);
  f.decrypt_ = std::move(start->decrypt);
  f.header_ = std::move(start->header);
  f.padded_ = params.padded;
  return f;
}

Bytes Framing::Frame(BytesView payload) {
  size_t padding = padded_ ? static_cast<uint8_t>(crypto::RandomBytes(1)[0]) % 4 : 0;
  Bytes out;
  out.reserve(4 + payload.size() + padding);
  PutUInt(out, static_cast<uint32_t>(payload.size() + padding));
  out.append(payload);
  if (padding) out += crypto::RandomBytes(padding);
  if (encrypt_) encrypt_->Apply(out.data(), out.size());
  return out;
}

void Framing::Feed(const char* data, size_t n) {
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  size_t start = in_.size();
  in_.append(data, n);
  if (decrypt_) decrypt_->Apply(in_.data() + start, n);
}

Result<std::optional<Bytes>> Framing::Next() {
  size_t avail = in_.size() - inPos_;
  if (avail < 4) return std::optional<Bytes>();
  uint32_t len = ReadUInt(in_.data() + inPos_);
  if (len < 4 || len > kMaxPacket || (!padded_ && len % 4 != 0)) {
    return Error("transport: invalid packet length " + std::to_string(len));
  }
  if (avail < 4 + static_cast<size_t>(len)) return std::optional<Bytes>();
  Bytes payload = in_.substr(inPos_ + 4, padded_ ? UnpaddedSize(BytesView(in_).substr(inPos_ + 4, len)) : len);
  inPos_ += 4 + len;
  // Drop consumed bytes once they dominate the buffer.
  if (inPos_ > (64u << 10) && inPos_ * 2 > in_.size()) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  return std::optional<Bytes>(std::move(payload));
}

}  // namespace qp::mtproto
