// gzip_packed: a TL object compressed with gzip, carried as a TL string after the constructor
// id. Either side may send one in place of an object (the server does for large answers). Only
// the unwrapping lives here: the inflater is tl/gzip.h, the writer the sandbox's gzip_packed.h.
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::wire {

// Unpacked objects larger than this are refused.
inline constexpr size_t kMaxUnpacked = 16u << 20;

// The object inside a gzip_packed body (constructor id included): "malformed gzip_packed" when
// the body is not an id and a string, "gzip_packed: " and the inflater's text when the data does
// not inflate to at most kMaxUnpacked bytes.
Result<Bytes> UnpackGzipPacked(BytesView body);

}  // namespace qp::wire
