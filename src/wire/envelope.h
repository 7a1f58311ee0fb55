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

// salt, session_id, msg_id, seq_no, length, body, then `padding`: the plaintext that
// crypto::EncryptMessage seals.
Bytes InnerMessage(int64_t salt, int64_t sessionId, int64_t msgId, int32_t seqNo, BytesView body,
                   BytesView padding);

// An unencrypted message: auth_key_id 0, msg_id, length, body.
Bytes EncodePlainMessage(int64_t msgId, BytesView body);

}  // namespace qp::wire
