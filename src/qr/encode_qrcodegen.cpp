// The encoder: Nayuki's QR Code generator (its C library).
#include <qrcodegen.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qr/qr.h"

namespace qp::qr {

bool Available() { return true; }

Result<Matrix> Encode(std::string_view text) {
  // Byte mode takes the bytes as they are. The data buffer doubles as the encoder's scratch
  // space, so both are as long as the largest version needs.
  if (text.size() > qrcodegen_BUFFER_LEN_MAX) {
    return Error("encode QR code: " + std::to_string(text.size()) + " bytes do not fit in a QR code");
  }
  std::vector<uint8_t> data(qrcodegen_BUFFER_LEN_MAX), code(qrcodegen_BUFFER_LEN_MAX);
  std::memcpy(data.data(), text.data(), text.size());
  // The smallest version that holds the text at level M; no stronger level even where it would
  // fit, so that the code stays as small as it can.
  if (!qrcodegen_encodeBinary(data.data(), text.size(), code.data(), qrcodegen_Ecc_MEDIUM,
                              qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO,
                              false)) {
    return Error("encode QR code: " + std::to_string(text.size()) + " bytes do not fit in a QR code");
  }
  Matrix m;
  m.size = qrcodegen_getSize(code.data());
  m.dark.resize(static_cast<size_t>(m.size) * m.size);
  for (int y = 0; y < m.size; ++y) {
    for (int x = 0; x < m.size; ++x) {
      m.dark[static_cast<size_t>(y) * m.size + x] = qrcodegen_getModule(code.data(), x, y);
    }
  }
  return m;
}

}  // namespace qp::qr
