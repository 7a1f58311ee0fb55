/*
 * Checks the constructor id, reads the TL string after it and inflates that, passing kMaxUnpacked
 * to the inflater as the limit on the output.
 */
#include "wire/gzip_packed.h"

#include "tl/ids.h"
#include "tl/gzip.h"
#include "tl/tl.h"

namespace qp::wire {

Result<Bytes> UnpackGzipPacked(BytesView body) {
  tl::Reader r(body);
  auto id = r.UInt();
  if (!id || *id != tl::ids::kGzipPacked) return Error("malformed gzip_packed");
  auto packed = r.String();
  if (!packed) return Error("malformed gzip_packed");
  auto inflated = tl::Gunzip(*packed, kMaxUnpacked);
  QP_TRY(inflated, "gzip_packed");
  return std::move(*inflated);
}

}  // namespace qp::wire
