// The encoder of builds without a QR library: the QR login is left out of them.
#include "qr/qr.h"

namespace qp::qr {

bool Available() { return false; }

Result<Matrix> Encode(std::string_view) {
  return Error("QR codes are not supported by this build");
}

}  // namespace qp::qr
