#include "wire/msg_id.h"

#include <gtest/gtest.h>

namespace qp::wire {
namespace {

constexpr int64_t kNow = 1735689600;  // seconds
constexpr int64_t kNanos = 1'000'000'000;

TEST(WireMsgId, TimeAndBack) {
  struct Case {
    int64_t unixNanos;
    int64_t msgId;
  } cases[] = {
      {kNow * kNanos, (kNow << 32) | 4},                  // a whole second: the low half is never 0
      {kNow * kNanos + kNanos / 2, (kNow << 32) | 0x80000000},
      {kNow * kNanos + kNanos / 4 + 3, (kNow << 32) | 0x4000000c},
      {kNow * kNanos + kNanos - 1, (kNow << 32) | 0xfffffff8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unixNanos);
    EXPECT_EQ(MsgIdForTime(c.unixNanos), c.msgId);
    int64_t back = MsgIdUnixNanos(c.msgId);
    EXPECT_LE(back, c.unixNanos);
    EXPECT_GT(back, c.unixNanos - 2);  // the low two bits and the fraction's rounding
  }
  EXPECT_EQ(MsgIdUnixNanos((kNow << 32) | 0x80000001), kNow * kNanos + kNanos / 2);
}

TEST(WireMsgId, FreshnessWindow) {
  struct Case {
    int64_t seconds;  // the msg_id's time
    MsgIdTime want;
  } cases[] = {
      {kNow, MsgIdTime::kFresh},
      {kNow - 300, MsgIdTime::kFresh},
      {kNow - 301, MsgIdTime::kTooOld},
      {kNow + 30, MsgIdTime::kFresh},
      {kNow + 31, MsgIdTime::kTooNew},
      {0, MsgIdTime::kTooOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(CheckMsgIdTime((c.seconds << 32) | 0xfffffffd, kNow), c.want);
  }
  // The high bit set reads as a time long past.
  EXPECT_EQ(CheckMsgIdTime(static_cast<int64_t>(0x8000000000000001ull), kNow), MsgIdTime::kTooOld);
}

}  // namespace
}  // namespace qp::wire
