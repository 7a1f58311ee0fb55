// TCP framing on the server side. The first bytes of a connection choose the framing:
// intermediate (ee ee ee ee), padded intermediate (dd dd dd dd), abridged (ef), or the
// obfuscated form of any of these (a 64-byte AES-CTR header). The full framing is not served.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"

namespace qp::sandbox {

// Largest payload accepted from a client; anything longer ends the connection.
constexpr size_t kMaxPayload = 1u << 20;

class FrameCodec {
 public:
  enum class Mode { kUnknown, kIntermediate, kPadded, kAbridged };

  // Takes received bytes and appends every complete payload to `out`. An error means the
  // stream is unusable and the connection is to be closed.
  Status Feed(BytesView data, std::vector<Bytes>& out);
  // The bytes that carry `payload` to the client (encrypted when obfuscated).
  Bytes Frame(BytesView payload);
  // `bytes` as they are, without a frame around them (encrypted when obfuscated).
  Bytes Raw(BytesView bytes);

  Mode mode() const { return mode_; }
  bool obfuscated() const { return decrypt_ != nullptr; }

 private:
  Status DetectMode();
  Mode mode_ = Mode::kUnknown;
  Bytes buf_;
  size_t pos_ = 0;
  std::unique_ptr<crypto::AesCtr> decrypt_, encrypt_;
};

}  // namespace qp::sandbox
