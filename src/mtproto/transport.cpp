#include "mtproto/transport.h"

#include <algorithm>
#include <cstring>

#include "mtproto/wire.h"

namespace qp::mtproto {
namespace {

constexpr char kIntermediateTag[4] = {'\xee', '\xee', '\xee', '\xee'};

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

Result<Framing> Framing::Obfuscated(BytesView init, BytesView secret) {
  if (init.size() != 64) return Error("obfuscation header must be 64 bytes");
  Bytes header(init);
  std::memcpy(header.data() + 56, kIntermediateTag, 4);
  auto keys = DeriveObfuscationKeys(header, secret);
  QP_TRY(keys);
  Framing f;
  f.encrypt_ = std::make_unique<crypto::AesCtr>(keys->encryptKey, keys->encryptIv);
  f.decrypt_ = std::make_unique<crypto::AesCtr>(keys->decryptKey, keys->decryptIv);
  Bytes encrypted = header;
  f.encrypt_->Apply(encrypted.data(), encrypted.size());
  std::memcpy(header.data() + 56, encrypted.data() + 56, 8);
  f.header_ = std::move(header);
  return f;
}

Bytes Framing::Frame(BytesView payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  PutUInt(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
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
  if (len < 4 || len > kMaxPacket || len % 4 != 0) {
    return Error("transport: invalid packet length " + std::to_string(len));
  }
  if (avail < 4 + static_cast<size_t>(len)) return std::optional<Bytes>();
  Bytes payload = in_.substr(inPos_ + 4, len);
  inPos_ += 4 + len;
  // Drop consumed bytes once they dominate the buffer.
  if (inPos_ > (64u << 10) && inPos_ * 2 > in_.size()) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  return std::optional<Bytes>(std::move(payload));
}

}  // namespace qp::mtproto
