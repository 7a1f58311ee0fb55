// libFuzzer target of the TL decoder. Input: one byte choosing the expected type, then the bytes
// to decode. Decoding must never crash or read out of bounds; a value that decodes and encodes
// again must decode from its own encoding, and encoding is then stable.
#include <cstdint>
#include <cstdlib>

#include "tl_fuzz_types.h"
#include "tl/tl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qp;
  if (size < 1) return 0;
  const char* type = tl::fuzz::kTypes[data[0] % tl::fuzz::kTypeCount];
  BytesView in(reinterpret_cast<const char*>(data + 1), size - 1);
  tl::DecodeLimits limits;
  limits.maxInflated = 1 << 20;
  size_t used = 0;
  Result<tl::Value> v = tl::Decode(in, type, &used, limits);
  if (!v) return 0;
  if (used > in.size()) std::abort();
  (void)v->Dump();
  Result<Bytes> once = tl::EncodeAs(*v, type);
  if (!once) return 0;  // e.g. a container body kept raw because it did not decode
  Result<tl::Value> back = tl::Decode(*once, type, nullptr, limits);
  if (!back) std::abort();
  Result<Bytes> twice = tl::EncodeAs(*back, type);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
