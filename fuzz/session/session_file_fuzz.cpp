// Any file text either fails to decode or gives a record that encodes and decodes back to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telegram/connection/session_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qp::telegram;
  auto record = DecodeSessionFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record || !*record) return 0;
  const std::string text = EncodeSessionFile(**record);
  auto again = DecodeSessionFile(text);
  if (!again || !*again || EncodeSessionFile(**again) != text) std::abort();
  return 0;
}
