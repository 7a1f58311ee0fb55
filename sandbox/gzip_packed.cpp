/*
 * Compresses a serialized object in memory and wraps it as gzip_packed, returning empty bytes if
 * zlib fails.
 */
#include "gzip_packed.h"

#include <zlib.h>

#include "tl/ids.h"
#include "tl/tl.h"

namespace qp::sandbox {

Bytes GzipPacked(BytesView object) {
  z_stream z{};
  Bytes out;
  // Adding 16 to the window bits selects a gzip header and trailer.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Sized for the worst case, so one Z_FINISH call can complete.
  out.resize(deflateBound(&z, object.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(object.data()));
  z.avail_in = static_cast<uInt>(object.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  tl::Writer w;
  w.UInt(tl::ids::kGzipPacked);
  w.String(out);
  return w.Take();
}

}  // namespace qp::sandbox
