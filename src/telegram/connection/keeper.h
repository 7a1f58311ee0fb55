// Keeps the connection to the home data centre open between tool calls. A call takes the kept
// connection when it is open and usable; otherwise it connects as a call does on its own and
// leaves that connection here for the calls after it. Calls at the same time share one
// connection (its requests are multiplexed on one session). The connection closes after an
// idle time without calls, when the data centre closes it or it breaks while no call runs,
// and when a request on it met an error that ends a session (401 and its kind); the next call
// connects again. So does a call that finds the session file replaced by another process (a
// new login): the kept connection is not used for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace qp::telegram {

class HomeConnection;

class ConnectionKeeper {
 public:
  // Test builds may shorten both with QUILLPOST_TEST_KEEP_IDLE_MS and QUILLPOST_TEST_KEEP_PING_MS.
  static constexpr std::chrono::milliseconds kIdleClose{60000};
  ConnectionKeeper();
  ~ConnectionKeeper();
  ConnectionKeeper(const ConnectionKeeper&) = delete;
  ConnectionKeeper& operator=(const ConnectionKeeper&) = delete;

  std::chrono::milliseconds idleClose() const { return idleClose_; }
  // The interval of keep-alive pings on the kept connection; nullopt: the client's default.
  std::optional<std::chrono::milliseconds> ping() const { return ping_; }

  struct Taken {
    std::shared_ptr<HomeConnection> home;
    bool reused = false;
  };
  using Opener = std::function<Result<std::shared_ptr<HomeConnection>>()>;
  // For one run: the kept connection, held for it, or else the one `open` makes (built held
  // and not started), which Take keeps and the run starts (reused false). Runs that take it
  // meanwhile wait for it to become ready. An error of `open` comes back as it is.
  Result<Taken> Take(const Opener& open);
  // At the end of the run: releases the run's hold. A connection that is no longer usable is
  // let go, and closes once no run uses it.
  void Give(const std::shared_ptr<HomeConnection>& home);

 private:
  std::chrono::milliseconds idleClose_ = kIdleClose;
  std::optional<std::chrono::milliseconds> ping_;
  std::mutex mu_;
  std::shared_ptr<HomeConnection> kept_;
};

}  // namespace qp::telegram
