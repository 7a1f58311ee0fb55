// The message envelopes of MTProto 2.0, written the same way by the client, the sandbox and
// the test client: the plaintext of an encrypted message and the unencrypted message.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::wire {

// The fewest padding bytes (12 or more) that bring salt, session_id, msg_id, seq_no, length
// and a body of `bodySize` bytes to a multiple of 16.
size_t MinPadding(size_t bodySize);

// The inner message: the plaintext that crypto::EncryptMessage seals and DecryptMessage
// returns. salt, session_id, msg_id, seq_no, length (32 bytes), body, then 12 to 1024
// bytes of padding.
inline constexpr size_t kInnerHeader = 32;
struct InnerMessage {
  int64_t salt = 0;
  int64_t sessionId = 0;
  int64_t msgId = 0;
  int32_t seqNo = 0;
  BytesView body;  // points into the plaintext given to DecodeInnerMessage
  size_t padding = 0;
};
Bytes EncodeInnerMessage(int64_t salt, int64_t sessionId, int64_t msgId, int32_t seqNo, BytesView body,
                         BytesView padding);
// Splits a plaintext and checks its length field and that the padding is 12..1024 bytes.
// Session id and msg_id checks belong to the receiving side.
Result<InnerMessage> DecodeInnerMessage(BytesView plaintext);

// The unencrypted message of the key exchange: auth_key_id 0, msg_id, length, body.
struct PlainMessage {
  int64_t msgId = 0;
  BytesView body;  // points into the packet given to DecodePlainMessage
};
Bytes EncodePlainMessage(int64_t msgId, BytesView body);
// Checks the zero auth_key_id and that the length field covers exactly the rest.
Result<PlainMessage> DecodePlainMessage(BytesView packet);

}  // namespace qp::wire
