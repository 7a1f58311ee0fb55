// Exponential back-off with jitter: each wait is drawn between half and one and a half times
// the current base, and the base then grows by `factor` up to `max`.
#pragma once

#include <chrono>
#include <functional>

namespace qp::mtproto {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;
  // `uniform` returns a number in [0, 1); the default draws from a process-wide generator.
  Backoff(Duration initial, double factor, Duration max, std::function<double()> uniform = {});

  Duration Next();
  void Reset() { base_ = initial_; }
  Duration base() const { return base_; }

  // Reconnection: 0.1 s, x1.5, up to 5 s.
  static Backoff Reconnect();
  // FLOOD_WAIT on a connection's first request: 0.5 s, x1.5, up to 5 s.
  static Backoff FloodWait();

 private:
  Duration initial_;
  double factor_;
  Duration max_;
  Duration base_;
  std::function<double()> uniform_;
};

}  // namespace qp::mtproto
