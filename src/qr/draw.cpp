#include "qr/qr.h"

namespace qp::qr {
namespace {

constexpr std::string_view kBoth = "\xE2\x96\x88";   // U+2588 FULL BLOCK
constexpr std::string_view kUpper = "\xE2\x96\x80";  // U+2580 UPPER HALF BLOCK
constexpr std::string_view kLower = "\xE2\x96\x84";  // U+2584 LOWER HALF BLOCK
constexpr std::string_view kBlackOnWhite = "\x1b[30;47m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string Draw(const Matrix& matrix, Style style, int quietZone) {
  const int side = matrix.size + 2 * quietZone;
  // Modules outside the matrix (the quiet zone, and the row below an odd last one) are light.
  auto dark = [&](int x, int y) {
    x -= quietZone;
    y -= quietZone;
    return x >= 0 && y >= 0 && x < matrix.size && y < matrix.size && matrix.Dark(x, y);
  };
  std::string out;
  out.reserve(static_cast<size_t>((side + 1) / 2) * (side * 3 + 16));
  for (int y = 0; y < side; y += 2) {
    if (style == Style::kColor) out.append(kBlackOnWhite);
    for (int x = 0; x < side; ++x) {
      bool upper = dark(x, y);
      bool lower = y + 1 < side && dark(x, y + 1);
      if (upper && lower) {
        out.append(kBoth);
      } else if (upper) {
        out.append(kUpper);
      } else if (lower) {
        out.append(kLower);
      } else {
        out.push_back(' ');
      }
    }
    if (style == Style::kColor) out.append(kReset);
    out.push_back('\n');
  }
  return out;
}

}  // namespace qp::qr
