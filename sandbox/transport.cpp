/*
 * Splits a client's TCP stream into MTProto payloads and wraps outgoing payloads in the same
 * framing. Feed appends the bytes to a buffer, lets DetectMode settle the mode once enough have
 * arrived, then cuts off complete packets and keeps a partial one for the next call. The mode and
 * the two ciphers found on the way in also steer Frame and Raw. Both ciphers are running streams,
 * so bytes must pass through them exactly once and in wire order.
 */
#include "transport.h"

#include <algorithm>
#include <cstring>

#include "wire.h"
#include "wire/obfuscation.h"

namespace qp::sandbox {
namespace {

// Padded intermediate adds 0-15 random bytes; the MTProto message itself tells its length.
size_t UnpaddedSize(BytesView p) {
  // A zero key id marks an unencrypted message: 8 bytes of key id, 8 of message id, 4 of length,
  // then the body. A length field of 40 gives 60, and a length beyond the packet is cut to the
  // packet's size.
  if (p.size() >= 20 && ReadLe64(p, 0) == 0) {
    size_t len = 20 + size_t{ReadLe32(p, 16)};
    return len <= p.size() ? len : p.size();
  }
  // Encrypted messages are a 24-byte header plus whole 16-byte AES blocks, so at most 15 padding
  // bytes fall away in the rounding: 63 bytes give 24 + 39 / 16 * 16 = 56.
  if (p.size() >= 24) return 24 + (p.size() - 24) / 16 * 16;
  return p.size() - p.size() % 4;
}

}  // namespace

// Success with mode_ still kUnknown means more bytes are needed; Feed checks for that and calls
// again with the longer buffer.
Status FrameCodec::DetectMode() {
  auto tagMode = [](BytesView tag) -> Mode {
    switch (wire::ReadTransportTag(tag)) {
      case wire::TransportTag::kIntermediate: return Mode::kIntermediate;
      case wire::TransportTag::kPadded: return Mode::kPadded;
      case wire::TransportTag::kAbridged: return Mode::kAbridged;
      case wire::TransportTag::kUnknown: break;
    }
    return Mode::kUnknown;
  };
  if (buf_.empty()) return {};
  if (static_cast<unsigned char>(buf_[0]) == 0xef) {
    mode_ = Mode::kAbridged;
    pos_ = 1;
    return {};
  }
  if (buf_.size() < 4) return {};
  Mode plain = tagMode(BytesView(buf_).substr(0, 4));
  if (plain != Mode::kUnknown) {
    mode_ = plain;
    pos_ = 4;
    return {};
  }
  if (buf_.size() < 64) return {};
  wire::AcceptedObfuscation header = wire::AcceptObfuscation(BytesView(buf_).substr(0, 64), std::nullopt);
  decrypt_ = std::move(header.decrypt);
  encrypt_ = std::move(header.encrypt);
  mode_ = tagMode(header.tag);
  if (mode_ == Mode::kUnknown) return Error("unknown transport");
  pos_ = 64;
  // Everything after the header is ciphertext too.
  decrypt_->Apply(buf_.data() + 64, buf_.size() - 64);
  return {};
}

Status FrameCodec::Feed(BytesView data, std::vector<Bytes>& out) {
  // Marks where the new bytes start, since the older ones are already decrypted and a second pass
  // would garble them.
  size_t old = buf_.size();
  buf_.append(data);
  if (mode_ == Mode::kUnknown) {
    if (auto st = DetectMode(); !st) return st;
    if (mode_ == Mode::kUnknown) return {};
  } else if (decrypt_) {
    decrypt_->Apply(buf_.data() + old, buf_.size() - old);
  }
  for (;;) {
    size_t avail = buf_.size() - pos_;
    size_t header = 0, len = 0;
    if (mode_ == Mode::kAbridged) {
      if (avail < 1) break;
      unsigned char b = static_cast<unsigned char>(buf_[pos_]);
      if ((b & 0x7f) < 0x7f) {
        header = 1;
        len = size_t{static_cast<unsigned char>(b & 0x7f)} * 4;
      } else {
        if (avail < 4) break;
        header = 4;
        // The long form counts four-byte words, low byte first: 7f 00 01 00 is 256 words, or 1024
        // bytes.
        len = (size_t{static_cast<unsigned char>(buf_[pos_ + 1])} |
               size_t{static_cast<unsigned char>(buf_[pos_ + 2])} << 8 |
               size_t{static_cast<unsigned char>(buf_[pos_ + 3])} << 16) * 4;
      }
    } else {
      if (avail < 4) break;
      header = 4;
      len = ReadLe32(buf_, pos_) & 0x7fffffff;  // the top bit asks for a quick ack
    }
    // Checked before waiting for the body, so an oversized length fails at once instead of filling
    // the buffer.
    if (len > kMaxPayload) return Error("packet of " + std::to_string(len) + " bytes");
    if (avail < header + len) break;
    Bytes payload = buf_.substr(pos_ + header, len);
    if (mode_ == Mode::kPadded) payload.resize(UnpaddedSize(payload));
    out.push_back(std::move(payload));
    pos_ += header + len;
  }
  // Erasing moves the remaining bytes, so it waits until the buffer is used up or more than 64 KiB
  // of it is consumed.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > (64u << 10))) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return {};
}

Bytes FrameCodec::Raw(BytesView bytes) {
  Bytes out(bytes);
  if (encrypt_) encrypt_->Apply(out.data(), out.size());
  return out;
}

Bytes FrameCodec::Frame(BytesView payload) {
  Bytes out;
  if (mode_ == Mode::kAbridged) {
    // The length is sent in words, so the payload must be a multiple of four bytes. 504 bytes are
    // 126 words and fit one byte; 508 are 127 and take the long form.
    size_t words = payload.size() / 4;
    if (words < 0x7f) {
      out += static_cast<char>(words);
    } else {
      out += '\x7f';
      out += static_cast<char>(words & 0xff);
      out += static_cast<char>(words >> 8 & 0xff);
      out += static_cast<char>(words >> 16 & 0xff);
    }
    out.append(payload);
  } else if (mode_ == Mode::kPadded) {
    Bytes pad = crypto::RandomBytes(crypto::RandomBytes(1)[0] & 15);
    out = Le32(static_cast<uint32_t>(payload.size() + pad.size()));
    out.append(payload).append(pad);
  } else {
    out = Le32(static_cast<uint32_t>(payload.size()));
    out.append(payload);
  }
  // The length prefix is encrypted too, and the keystream advances, so frames must be sent in the
  // order they were built.
  if (encrypt_) encrypt_->Apply(out.data(), out.size());
  return out;
}

}  // namespace qp::sandbox
