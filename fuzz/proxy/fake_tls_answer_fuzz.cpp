// Any bytes as a proxy's answer to the fake-TLS ClientHello, then as records of the tunnel.
// Neither check crashes or reads outside its input; an answer is only accepted when its HMAC
// is right, which a fuzzer cannot forge: the first byte picks whether the input is signed here
// first (so the accepting path is reached) and the accepted size is then exactly the three
// records' length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "proxy/fake_tls.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string key(16, '\x42');
  const std::string clientRandom(32, '\x17');
  if (sign && in.size() >= 43) {
    std::memset(in.data() + 11, 0, 32);
    std::string mac = qp::crypto::HmacSha256(key, clientRandom + in);
    // The HMAC covers the whole input here; it only matches when the records end there.
    std::memcpy(in.data() + 11, mac.data(), 32);
  }
  auto got = qp::proxy::CheckServerAnswer(in, clientRandom, key);
  if (got && *got > 0) {
    Require(*got <= in.size());
    Require(sign);
  }
  qp::proxy::TlsRecordReader reader;
  std::string stream;
  qp::Status st = reader.Feed(in, stream);
  Require(stream.size() <= in.size());
  (void)st;
  return 0;
}
