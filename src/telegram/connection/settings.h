// What a run's connection is set up with beside the session file, shared by the client that is
// told it and the home connection that uses it: the protocol timings and the observers of the
// connection's events.
#pragma once

#include <chrono>
#include <functional>

#include "common/error.h"
#include "tl/tl.h"

namespace qp::telegram {

// Protocol timings; the defaults are the production values, tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds resend{5000};    // an unacknowledged request is sent again ...
  int maxAttempts = 5;                       // ... at most this many times in all
  std::chrono::milliseconds connect{35000};  // dialing plus key exchange of one attempt
  std::chrono::milliseconds flood{30000};    // FLOOD_WAIT back-off on a connection's first request
  std::chrono::milliseconds migrate{15000};  // waiting for the connection after a DC move
  std::chrono::milliseconds ping{60000};     // keep-alive interval
};

// Called on the connection's thread after each failed attempt to reach the home data centre,
// with the reason and the wait before the next one.
using RetryObserver = std::function<void(const Error& reason, std::chrono::milliseconds wait)>;
// Called on the connection's thread with each update the server pushes (a value of the TL type
// Updates; undecodable ones are dropped). It must return quickly.
using UpdateObserver = std::function<void(const tl::Value& updates)>;

}  // namespace qp::telegram
