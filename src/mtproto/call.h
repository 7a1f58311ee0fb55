// One request on its way to a data centre and back, shared between the thread that waits for
// the answer and the connection thread that sends it, resends it and completes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::mtproto {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Wakes the threads that wait for calls, readiness or cancellation of one client.
class Signal {
 public:
  void Notify() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }
  // Waits until `done()` holds or the deadline passes; returns done().
  template <class Pred>
  bool WaitUntil(std::optional<TimePoint> deadline, Pred done) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!deadline) {
      cv_.wait(lock, done);
      return true;
    }
    return cv_.wait_until(lock, *deadline, done);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class Call {
 public:
  Call(Bytes body, std::shared_ptr<Signal> signal)
      : body_(std::move(body)), signal_(std::move(signal)) {}

  const Bytes& body() const { return body_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // The boxed answer (gzip unpacked) or the failure; only once done().
  const Result<Bytes>& result() const { return *result_; }

  // The first completion wins; later ones are ignored.
  void Complete(Result<Bytes> r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done()) return;
      result_.emplace(std::move(r));
      done_.store(true, std::memory_order_release);
    }
    if (signal_) signal_->Notify();
  }

  // Delivery state, touched only by the connection thread. An attempt is one resend slot:
  // a call that stays unacknowledged for a slot's length starts the next one.
  struct Delivery {
    int attempts = 0;
    TimePoint slotStart{};
    bool sentInSlot = false;
    bool acked = false;
    // Why the call last had to wait for another connection: the error of the most recent
    // failed connection attempt while the call was open. Named when the retry limit ends it.
    std::optional<Error> lastCause;
  } delivery;

 private:
  Bytes body_;
  std::shared_ptr<Signal> signal_;
  std::mutex mu_;
  std::atomic<bool> done_{false};
  std::optional<Result<Bytes>> result_;
};

using CallPtr = std::shared_ptr<Call>;

}  // namespace qp::mtproto
