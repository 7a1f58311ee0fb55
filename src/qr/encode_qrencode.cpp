// The encoder of builds with libqrencode.
#include <errno.h>
#include <qrencode.h>

#include <cstring>
#include <memory>

#include "qr/qr.h"

namespace qp::qr {

bool Available() { return true; }

Result<Matrix> Encode(std::string_view text) {
  // 8-bit mode takes the bytes as they are; version 0 picks the smallest that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return Error(std::string("encode QR code: ") + std::strerror(errno));
  Matrix m;
  m.size = code->width;
  m.dark.resize(static_cast<size_t>(m.size) * m.size);
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;  // bit 0: dark
  return m;
}

}  // namespace qp::qr
