// The writer of gzip_packed. Only the sandbox sends one (for large answers), so the compressor
// stays out of programs that only unpack; the unwrapping is wire/gzip_packed.h.
#pragma once

#include "common/bytes.h"

namespace qp::sandbox {

// The gzip_packed of `object` (fast compression); empty when zlib fails.
Bytes GzipPacked(BytesView object);

}  // namespace qp::sandbox
