/*
 * Writes both nonces raw, without a length; only the encrypted data becomes a TL string.
 */
#include "wire/dh_params.h"

#include "tl/tl.h"

namespace qp::wire {

Bytes EncodeDhParams(uint32_t id, BytesView nonce, BytesView serverNonce, BytesView encrypted) {
  tl::Writer w;
  w.UInt(id);
  w.Raw(nonce);
  w.Raw(serverNonce);
  w.String(encrypted);
  return w.Take();
}

}  // namespace qp::wire
