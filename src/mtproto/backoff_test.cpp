/*
 * Drives the back-off with fixed numbers in place of random ones, so that each wait can be checked
 * against a known series of bases.
 */
#include "mtproto/backoff.h"

#include <gtest/gtest.h>

namespace qp::mtproto {
namespace {

using std::chrono::milliseconds;

milliseconds Ms(Backoff::Duration d) { return std::chrono::duration_cast<milliseconds>(d); }

TEST(Backoff, WaitsStayWithinHalfAndOneAndAHalfOfAGrowingBase) {
  struct Case {
    const char* name;
    Backoff (*make)(std::function<double()>);
    std::vector<long> bases;  // ms, in order
  } cases[] = {
      {"reconnect", [](std::function<double()> u) { return Backoff(milliseconds(100), 1.5, milliseconds(5000), u); },
       {100, 150, 225, 337, 506, 759, 1139, 1708, 2562, 3844, 5000, 5000}},
      {"flood", [](std::function<double()> u) { return Backoff(milliseconds(500), 1.5, milliseconds(5000), u); },
       {500, 750, 1125, 1687, 2531, 3796, 5000, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (double u : {0.0, 0.5, 0.999999}) {
      Backoff b = c.make([u] { return u; });
      for (long base : c.bases) {
        long wait = Ms(b.Next()).count();
        // The 1 ms margin covers rounding: the fourth base is really 337.5 ms, so the largest wait
        // reads as 506 ms, while 337 * 3 / 2 gives 505.
        EXPECT_GE(wait, base / 2 - 1);
        EXPECT_LE(wait, base * 3 / 2 + 1);
      }
    }
  }
  // The production parameters.
  EXPECT_EQ(Ms(Backoff::Reconnect().base()).count(), 100);
  EXPECT_EQ(Ms(Backoff::FloodWait().base()).count(), 500);
}

TEST(Backoff, ResetStartsOver) {
  Backoff b(milliseconds(100), 1.5, milliseconds(5000), [] { return 0.5; });
  // Ten steps already take the base from 100 ms to the cap; the rest show that it stays there.
  for (int i = 0; i < 20; ++i) b.Next();
  EXPECT_EQ(Ms(b.base()).count(), 5000);
  b.Reset();
  // A draw of 0.5 makes the jitter factor exactly 1, so the wait equals the base.
  EXPECT_EQ(Ms(b.Next()).count(), 100);
}

}  // namespace
}  // namespace qp::mtproto
