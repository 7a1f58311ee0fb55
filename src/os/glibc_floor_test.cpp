// The stand-ins of src/os/glibc_floor.c in a program linked like quillpost (static GCC
// runtime): exceptions still unwind through several frames and objects, and arc4random gives
// entropy.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

extern "C" uint32_t arc4random(void);

namespace {

[[gnu::noinline]] int Throw(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  return Throw(depth - 1) + 1;
}

TEST(GlibcFloor, ExceptionsUnwind) {
  for (int depth : {0, 1, 50}) {
    try {
      Throw(depth);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "deep");
    }
  }
  // Thrown inside libstdc++ and caught here.
  EXPECT_THROW(std::string("x").at(5), std::out_of_range);
}

TEST(GlibcFloor, Entropy) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(arc4random());
  EXPECT_GT(seen.size(), 1u);
  std::random_device device;
  EXPECT_NO_THROW(device());
}

}  // namespace
