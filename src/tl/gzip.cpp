/*
 * Inflates a stream into a buffer that grows in steps and never passes the cap. Once the buffer is
 * full, a one-byte probe tells a finished stream from one with more output. After a successful
 * init, each way out calls inflateEnd first.
 */
#include "tl/gzip.h"

#include <algorithm>
#include <string>

#include <zlib.h>

namespace qp::tl {

Result<Bytes> Gunzip(BytesView data, size_t maxOut) {
  z_stream zs{};
  // 32 + 15: accept a gzip or a zlib header, the full window.
  if (inflateInit2(&zs, 32 + 15) != Z_OK) return Error("gzip: inflateInit failed");
  Bytes out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out.size() >= maxOut) {
      // Room is gone; a stream that still has output exceeds the cap.
      char probe;
      zs.next_out = reinterpret_cast<Bytef*>(&probe);
      zs.avail_out = 1;
      rc = inflate(&zs, Z_NO_FLUSH);
      // Ended without filling the probe, so the output fits exactly. With 16 bytes and a cap of
      // 15, the probe takes the last byte and the call fails.
      if (rc == Z_STREAM_END && zs.avail_out == 1) break;
      inflateEnd(&zs);
      if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR)
        return Error("gzip: inflated data exceeds " + std::to_string(maxOut) + " bytes");
      return Error("gzip: corrupt data");
    }
    size_t old = out.size();
    size_t grow = std::min<size_t>(std::max<size_t>(old, 16384), maxOut - old);
    out.resize(old + grow);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Trims to what was written, since the next round appends at size().
    out.resize(old + grow - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Error("gzip: truncated data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return Error(std::string("gzip: corrupt data") + (zs.msg ? std::string(": ") + zs.msg : ""));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace qp::tl
