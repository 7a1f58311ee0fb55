// Message ids, the same rule on both sides of a connection: about unixtime * 2^32 (seconds in
// the high half, the fraction of the second in the low half), strictly increasing, with the
// low two bits left for the sender (0 for a client; 1 or 3 for a server).
#pragma once

#include <cstdint>
#include <functional>

namespace qp::wire {

// Unix time in nanoseconds; replaced by tests.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixNanos();

// The msg_id for a unix time in nanoseconds, its low two bits cleared (never a zero low half).
int64_t MsgIdForTime(int64_t unixNanos);

// The unix time a msg_id carries, in nanoseconds: the reverse of MsgIdForTime (to within a
// nanosecond), taking the high half as unsigned seconds.
int64_t MsgIdUnixNanos(int64_t msgId);

// A msg_id is taken only while its time (the high half, as signed seconds) lies at most
// kMaxMsgIdAge seconds before the receiver's clock and at most kMaxMsgIdLead seconds after it.
inline constexpr int64_t kMaxMsgIdAge = 300;
inline constexpr int64_t kMaxMsgIdLead = 30;
enum class MsgIdTime { kFresh, kTooOld, kTooNew };
MsgIdTime CheckMsgIdTime(int64_t msgId, int64_t nowSeconds);

// Strictly increasing msg_ids.
class MsgIdClock {
 public:
  // MsgIdForTime(unixNanos), or 4 past the last id when that is not larger.
  int64_t Next(int64_t unixNanos);
  // Lets ids start again from the time given next (after a clock correction).
  void Restart() { last_ = 0; }

 private:
  int64_t last_ = 0;
};

}  // namespace qp::wire
