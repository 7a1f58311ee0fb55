// The two key-exchange messages that carry sealed DH inner data (crypto::SealDhInnerData):
// server_DH_params_ok from the server and set_client_DH_params from the client. Both are the
// constructor id, nonce, server_nonce and the encrypted data as a TL string.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace qp::wire {

Bytes EncodeDhParams(uint32_t id, BytesView nonce, BytesView serverNonce, BytesView encrypted);

}  // namespace qp::wire
