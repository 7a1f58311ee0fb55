// Inflating gzip data: the one place the program inflates, used by the TL codec for gzip_packed
// wherever a boxed value stands and by wire/ for a message body that is one.
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::tl {

// Inflates a gzip/zlib stream with an output cap. Fails with "gzip: truncated data",
// "gzip: corrupt data" (with zlib's text after ": " when it gives one) or
// "gzip: inflated data exceeds <maxOut> bytes".
Result<Bytes> Gunzip(BytesView data, size_t maxOut);

}  // namespace qp::tl
