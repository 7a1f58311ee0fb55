// Random packets through DecryptMessage, and random plaintexts through an encrypt/decrypt
// round trip and wire::DecodeInnerMessage. The first byte picks the mode.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "wire/envelope.h"

namespace {
// Built once from a fixed formula, so the same input gives the same run: byte 20 is 20 * 13 + 5 =
// 265, kept as 9.
const std::string& Key() {
  static const std::string key = [] {
    std::string k(256, '\0');
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 13 + 5);
    return k;
  }();
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qp::crypto;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // Pads with zeros to whole 16-byte blocks: 17 bytes become 32, and 0 stay 0.
    rest.resize((rest.size() + 15) / 16 * 16, '\0');
    const std::string packet = EncryptMessage(Key(), rest, 8);
    auto back = DecryptMessage(Key(), packet, 8);
    if (back && *back != rest) std::abort();
    if (back) {
      auto m = qp::wire::DecodeInnerMessage(*back);
      // The 32 header bytes, the body and the padding must add up to the whole plaintext.
      if (m && 32 + m->body.size() + m->padding != back->size()) std::abort();
    }
  } else {
    // Bit 3 of the mode byte picks the last argument, 0 or 8.
    auto plain = DecryptMessage(Key(), rest, data[0] & 8);
    if (plain) (void)qp::wire::DecodeInnerMessage(*plain);
  }
  return 0;
}
