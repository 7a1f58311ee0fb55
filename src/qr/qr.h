// QR codes at the terminal: a text encoded as a module matrix, and the matrix drawn with
// Unicode half blocks (two modules per character cell, one above the other).
//
// The encoder is the only part that needs a library (Nayuki's QR Code generator). A build
// without it (QUILLPOST_QR off) still compiles this interface:
// Available() is false and Encode fails, and the command line leaves the QR login out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qp::qr {

// A square of modules, row by row; true is a dark module.
struct Matrix {
  int size = 0;
  std::vector<bool> dark;  // size * size entries
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// Whether this build can encode QR codes.
bool Available();

// The smallest QR code (error correction level M, byte mode) holding `text`.
// "QR codes are not supported by this build" without an encoder; "encode QR code: <n> bytes
// do not fit in a QR code" for a text too long for any version.
Result<Matrix> Encode(std::string_view text);

// Light modules of the quiet zone around the code on each side, as the QR standard asks.
constexpr int kQuietZone = 4;

enum class Style {
  // Dark modules in the foreground colour: right on a light background and on paper, inverted
  // on a dark terminal. For output that is not a terminal.
  kPlain,
  // Every line black on white (SGR 30;47, reset at the end of the line), so the code reads
  // the same on dark and on light terminals.
  kColor,
};

// The matrix with its quiet zone, two module rows per text line: "█" both dark, "▀" the upper
// one dark, "▄" the lower one, " " neither (an odd last row is paired with a light one).
// Every line ends with "\n".
std::string Draw(const Matrix& matrix, Style style, int quietZone = kQuietZone);

}  // namespace qp::qr
