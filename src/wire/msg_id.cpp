/*
 * Converts between Unix time and msg_ids, judges their age and issues them in rising order; the
 * last id issued is the only state.
 */
#include "wire/msg_id.h"

#include <chrono>

namespace qp::wire {

namespace {
constexpr int64_t kNanos = 1'000'000'000;
}  // namespace

int64_t SystemUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MsgIdForTime(int64_t unixNanos) {
  int64_t sec = unixNanos / kNanos;
  int64_t frac = unixNanos % kNanos;
  // Division truncates toward zero, so -1 ns gives second 0 and fraction -1, corrected to second
  // -1 and 999999999.
  if (frac < 0) {
    frac += kNanos;
    sec -= 1;
  }
  // `frac` is below 2^30, so the shift fits in 64 bits.
  uint64_t low = (static_cast<uint64_t>(frac) << 32) / kNanos;
  uint64_t id = (static_cast<uint64_t>(sec) << 32) | (low & 0xfffffffcu);
  if ((id & 0xffffffffu) == 0) id |= 4;
  return static_cast<int64_t>(id);
}

int64_t MsgIdUnixNanos(int64_t msgId) {
  uint64_t id = static_cast<uint64_t>(msgId);
  return static_cast<int64_t>(id >> 32) * kNanos + static_cast<int64_t>(((id & 0xffffffffu) * kNanos) >> 32);
}

MsgIdTime CheckMsgIdTime(int64_t msgId, int64_t nowSeconds) {
  int64_t age = nowSeconds - (msgId >> 32);
  if (age > kMaxMsgIdAge) return MsgIdTime::kTooOld;
  if (age < -kMaxMsgIdLead) return MsgIdTime::kTooNew;
  return MsgIdTime::kFresh;
}

int64_t MsgIdClock::Next(int64_t unixNanos) {
  int64_t id = MsgIdForTime(unixNanos);
  // A clock that stands still or steps back still yields a larger id.
  if (id <= last_) id = last_ + 4;
  last_ = id;
  return id;
}

}  // namespace qp::wire
