/*
 * Tests drawing and encoding separately and then as a pair. Draw is compared with hand-written
 * lines for a small matrix, so those tests run in every build. The encoder tests ask Available
 * first and skip where there is none. For an encoded link, Undraw turns the drawn text back into
 * rows of modules, which are compared with the matrix, quiet zone included.
 */
#include "qr/qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp::qr {
namespace {

// The size is the number of rows, so each row must have that many characters for Matrix::Dark to
// index correctly. '#' is dark, anything else light.
Matrix FromRows(const std::vector<std::string>& rows) {
  Matrix m;
  m.size = static_cast<int>(rows.size());
  for (const std::string& row : rows) {
    for (char c : row) m.dark.push_back(c == '#');
  }
  return m;
}

// Reads a drawing back into modules (quiet zone included), undoing Draw's pairing of rows.
std::vector<std::string> Undraw(std::string text) {
  for (std::string_view sgr : {"\x1b[30;47m", "\x1b[0m"}) {
    for (size_t at; (at = text.find(sgr)) != std::string::npos;) text.erase(at, sgr.size());
  }
  std::vector<std::string> rows;
  size_t start = 0;
  // Each text line gives two module rows. Text after the last newline is ignored, so a drawing
  // without its final newline loses a row pair and fails the size check.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start), upper, lower;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper += '.', lower += '.', i += 1;
        continue;
      }
      // A block character takes three bytes in UTF-8 while a space takes one, hence the two step
      // widths.
      std::string cell = line.substr(i, 3);
      i += 3;
      bool u = cell == "\xE2\x96\x88" || cell == "\xE2\x96\x80";
      bool l = cell == "\xE2\x96\x88" || cell == "\xE2\x96\x84";
      EXPECT_TRUE(u || l) << "unexpected character in " << line;
      upper += u ? '#' : '.';
      lower += l ? '#' : '.';
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST(QrDraw, HalfBlocksPerStyle) {
  // Three rows: the third is paired with the light row of the quiet zone below it.
  Matrix m = FromRows({"#.#", "##.", ".#."});
  // In the first line of the drawing, the columns pair "#.#" with "##.": both dark gives the full
  // block, then only the lower, then only the upper. A quiet zone of 1 makes five rows, so the
  // last line is a light row on its own.
  struct Case {
    Style style;
    int quiet;
    std::vector<std::string> lines;
  } cases[] = {
      {Style::kPlain, 0, {"\xE2\x96\x88\xE2\x96\x84\xE2\x96\x80", " \xE2\x96\x80 "}},
      {Style::kPlain, 1,
       {" \xE2\x96\x84 \xE2\x96\x84 ", " \xE2\x96\x80\xE2\x96\x88  ",
        "     "}},
      {Style::kColor, 0,
       {"\x1b[30;47m\xE2\x96\x88\xE2\x96\x84\xE2\x96\x80\x1b[0m", "\x1b[30;47m \xE2\x96\x80 \x1b[0m"}},
  };
  for (const Case& c : cases) {
    std::string want;
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_EQ(Draw(m, c.style, c.quiet), want) << "quiet zone " << c.quiet;
  }
}

// Size 0 with a quiet zone of 1 leaves a 2 by 2 light square: one line of two spaces.
TEST(QrDraw, EmptyMatrixIsTheQuietZoneAlone) {
  EXPECT_EQ(Draw(Matrix{}, Style::kPlain, 1), "  \n");
}

TEST(QrEncode, TheLinkBecomesAQrCodeThatDrawsBack) {
  if (!Available()) {
    EXPECT_EQ(Encode("x").error().text, "QR codes are not supported by this build");
    GTEST_SKIP() << "built without a QR encoder";
  }
  // A login link as Telegram's 32-byte tokens make it: 60 bytes, version 4 at level M.
  const std::string link = "tg://login?token=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  Result<Matrix> m = Encode(link);
  ASSERT_TRUE(m) << m.error().text;
  // A QR code of version v has 17 + 4v modules per side: 17 + 16 = 33.
  EXPECT_EQ(m->size, 33);
  // The three finder patterns: a dark ring, a light ring, a dark 3x3 core.
  auto finderAt = [&](int x0, int y0) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        if (m->Dark(x0 + x, y0 + y) != (ring || core)) return false;
      }
    }
    return true;
  };
  // Three corners only: a QR code has no finder pattern at the bottom right.
  EXPECT_TRUE(finderAt(0, 0));
  EXPECT_TRUE(finderAt(m->size - 7, 0));
  EXPECT_TRUE(finderAt(0, m->size - 7));

  for (Style style : {Style::kPlain, Style::kColor}) {
    std::vector<std::string> rows = Undraw(Draw(*m, style));
    const int side = m->size + 2 * kQuietZone;
    ASSERT_EQ(rows.size(), static_cast<size_t>(side + 1));  // 41 rows, paired with a light one
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      ASSERT_EQ(rows[y].size(), static_cast<size_t>(side));
      for (int x = 0; x < side; ++x) {
        // Back to matrix coordinates: drawn column 4 is module 0. Everything outside must be
        // light.
        int mx = x - kQuietZone, my = y - kQuietZone;
        bool inside = mx >= 0 && my >= 0 && mx < m->size && my < m->size;
        EXPECT_EQ(rows[y][x] == '#', inside && m->Dark(mx, my)) << x << "," << y;
      }
    }
  }
}

TEST(QrEncode, TooLongForAnyVersionFails) {
  if (!Available()) GTEST_SKIP() << "built without a QR encoder";
  // The largest version holds 2331 bytes at level M, so 3000 cannot fit.
  Result<Matrix> m = Encode(std::string(3000, 'a'));
  ASSERT_FALSE(m);
  // Only the start is compared, because the rest of the message differs between encoders.
  EXPECT_EQ(m.error().text.rfind("encode QR code: ", 0), 0u) << m.error().text;
}

}  // namespace
}  // namespace qp::qr
