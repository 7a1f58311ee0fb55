// The server side of two-step verification (SRP-2048 with SHA-256 and PBKDF2-HMAC-SHA512):
// the password verifier, the server's public value srp_B and the check of the client's M1.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace qp::sandbox {

struct SrpGroup {
  Bytes p;        // big endian, 256 bytes
  int32_t g = 3;
};

// x = PH2(password, salt1, salt2) as a big-endian number.
Bytes SrpPasswordHash(BytesView password, BytesView salt1, BytesView salt2);
// v = g^x mod p.
Bytes SrpVerifier(const SrpGroup& group, BytesView password, BytesView salt1, BytesView salt2);
// srp_B = (k*v + g^b) mod p as 256 bytes; `b` is the server secret (256 random bytes).
Bytes SrpServerB(const SrpGroup& group, BytesView v, BytesView b);
// True when M1 is what a client that knows the password computes for A and B.
bool SrpCheckM1(const SrpGroup& group, BytesView v, BytesView b, BytesView B, BytesView salt1,
                BytesView salt2, BytesView A, BytesView M1);

}  // namespace qp::sandbox
