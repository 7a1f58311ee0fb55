/*
 * Lays out and takes apart the two message envelopes. The encoders write what they are given; the
 * decoders check the size first, so that the fixed fields can be read without further tests, and
 * return bodies as views into the input.
 */
#include "wire/envelope.h"

#include "tl/tl.h"

namespace qp::wire {

// The outer % 16 turns a gap of 16 into 0. A body of 4 gives 48, so 12 is enough; a body of 8
// gives 52, so 12 more are added, 24 in all.
size_t MinPadding(size_t bodySize) { return 12 + (16 - (32 + bodySize + 12) % 16) % 16; }

Bytes EncodeInnerMessage(int64_t salt, int64_t sessionId, int64_t msgId, int32_t seqNo, BytesView body,
                         BytesView padding) {
  tl::Writer w;
  w.buffer().reserve(32 + body.size() + padding.size());
  w.Long(salt);
  w.Long(sessionId);
  w.Long(msgId);
  w.Int(seqNo);
  w.Int(static_cast<int32_t>(body.size()));
  w.Raw(body);
  w.Raw(padding);
  return w.Take();
}

Bytes EncodePlainMessage(int64_t msgId, BytesView body) {
  tl::Writer w;
  w.Long(0);
  w.Long(msgId);
  w.Int(static_cast<int32_t>(body.size()));
  w.Raw(body);
  return w.Take();
}

Result<InnerMessage> DecodeInnerMessage(BytesView plaintext) {
  if (plaintext.size() < kInnerHeader) return Error("message shorter than its header");
  tl::Reader r(plaintext);
  InnerMessage m;
  m.salt = *r.Long();
  m.sessionId = *r.Long();
  m.msgId = *r.Long();
  m.seqNo = *r.Int();
  int64_t length = *r.Int();
  // The sign must be tested before the cast: -4 as unsigned would wrap the sum to 28 and pass the
  // size test.
  if (length < 0 || length % 4 != 0 || kInnerHeader + static_cast<uint64_t>(length) > plaintext.size())
    return Error("message length field out of range");
  m.body = plaintext.substr(kInnerHeader, static_cast<size_t>(length));
  m.padding = plaintext.size() - kInnerHeader - static_cast<size_t>(length);
  if (m.padding < 12 || m.padding > 1024) return Error("message padding out of range");
  return m;
}

Result<PlainMessage> DecodePlainMessage(BytesView packet) {
  if (packet.size() < 20) return Error("short unencrypted message");
  tl::Reader r(packet);
  if (*r.Long() != 0) return Error("expected an unencrypted message");
  PlainMessage m;
  m.msgId = *r.Long();
  // The length must equal the rest exactly: a 24-byte packet has to say 4.
  if (*r.UInt() != packet.size() - 20) return Error("unencrypted message length mismatch");
  m.body = packet.substr(20);
  return m;
}

}  // namespace qp::wire
