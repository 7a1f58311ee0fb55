#include "wire/envelope.h"

#include "tl/tl.h"

namespace qp::wire {

size_t MinPadding(size_t bodySize) { return 12 + (16 - (32 + bodySize + 12) % 16) % 16; }

Bytes InnerMessage(int64_t salt, int64_t sessionId, int64_t msgId, int32_t seqNo, BytesView body,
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

}  // namespace qp::wire
