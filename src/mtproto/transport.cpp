#include "mtproto/transport.h"

#include <algorithm>

#include "wire/endian.h"

namespace qp::mtproto {

using wire::PutUInt;
using wire::ReadLong;
using wire::ReadUInt;
namespace {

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

Framing::Framing() : header_(wire::TransportTagBytes(wire::TransportTag::kIntermediate)) {}
Framing::~Framing() = default;
Framing::Framing(Framing&&) noexcept = default;
Framing& Framing::operator=(Framing&&) noexcept = default;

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
  if (rawHead_.size() < 4) rawHead_.append(data, std::min<size_t>(n, 4 - rawHead_.size()));
  size_t start = in_.size();
  in_.append(data, n);
  if (decrypt_) decrypt_->Apply(in_.data() + start, n);
}

Result<std::optional<Bytes>> Framing::Next() {
  // Read as a length, "HTTP" would be 1347703880: say what it is instead. Checked on the bytes
  // as they came, since an obfuscated stream deciphers them into noise.
  if (rawHead_ == "HTTP") {
    return Error("transport: the server answered with HTTP: a captive portal or a proxy in the way? see TG_PROXY");
  }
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
