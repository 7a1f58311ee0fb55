// Internal to the libgcrypt backend: the library set up once per process before first use.
#pragma once

#include <gcrypt.h>

namespace qp::crypto::internal {

// Checks the version and finishes libgcrypt's initialisation on the first call (thread-safe);
// every entry point of the backend calls it before touching the library.
void EnsureGcrypt();

}  // namespace qp::crypto::internal
