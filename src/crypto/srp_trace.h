// Internal: the SRP computation with its intermediate values exposed, for known-answer tests.
#pragma once

#include "crypto/crypto.h"

namespace qp::crypto::internal {

struct SrpTrace {
  Bytes ph1;     // SH(SH(password, salt1), salt2)
  Bytes pbkdf2;  // PBKDF2-HMAC-SHA512(ph1, salt1, 100000), 64 bytes
  Bytes x;       // PH2, 32 bytes
  Bytes v;       // g^x mod p, minimal
  Bytes k;       // H(p | g), 32 bytes
  Bytes u;       // H(A | B), 32 bytes
  Bytes t;       // (B - k*v) mod p, minimal
  Bytes s;       // S, minimal
  Bytes key;     // K = H(pad256(S))
};

Result<SrpAnswer> ComputeSrpTraced(BytesView password, BytesView salt1, BytesView salt2,
                                   int32_t g, BytesView p, BytesView srpB, BytesView a,
                                   SrpTrace* trace);

}  // namespace qp::crypto::internal
