#include "mtproto/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "os/system.h"

namespace qp::mtproto {
namespace {

// Seeded from the system's generator rather than std::random_device, whose libstdc++ (linked
// in statically) calls arc4random: that alone would make the binary need glibc 2.36.
uint64_t Seed() {
  uint64_t seed = 0;
  if (!os::RandomBytes(&seed, sizeof seed)) seed = 0x9E3779B97F4A7C15u;  // jitter only
  return seed;
}

double DefaultUniform() {
  static std::mutex mu;
  static std::mt19937_64 gen{Seed()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Backoff::Backoff(Duration initial, double factor, Duration max, std::function<double()> uniform)
    : initial_(initial), factor_(factor), max_(max), base_(initial),
      uniform_(uniform ? std::move(uniform) : DefaultUniform) {}

Backoff::Duration Backoff::Next() {
  double u = std::clamp(uniform_(), 0.0, 1.0);
  auto wait = std::chrono::duration_cast<Duration>(base_ * (0.5 + u));
  auto grown = std::chrono::duration_cast<Duration>(base_ * factor_);
  base_ = std::min(grown, max_);
  return wait;
}

Backoff Backoff::Reconnect() {
  using namespace std::chrono_literals;
  return Backoff(100ms, 1.5, 5s);
}

Backoff Backoff::FloodWait() {
  using namespace std::chrono_literals;
  return Backoff(500ms, 1.5, 5s);
}

}  // namespace qp::mtproto
