// Fault rules: switches that make a data centre misbehave on purpose, read from a JSON file
// {"rules":[{"fault":NAME, "dc":N, "method":M, "count":K, ...params}]}. A rule applies to every
// data centre unless "dc" is given, to every request unless "method" (the innermost request's TL
// name) is given, and any number of times unless "count" is given; with "every":N it fires on
// every N-th occasion it matches and lets the others pass. README.md lists the faults.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qp::sandbox {

class RequestLog;

struct FaultRule {
  std::string fault;
  int32_t dc = 0;          // 0: every data centre
  std::string method;      // "": every request
  int64_t count = -1;      // uses left; -1: unlimited
  // Parameters (only those of the rule's fault are meaningful).
  int64_t after = 1;       // drop_connection
  int64_t ms = 0;          // delay
  int32_t code = 0;        // rpc_error, transport_error, bad_msg_notification
  std::string message;     // rpc_error
  int64_t seconds = 0;     // flood_wait
  std::string variant;     // bad_dh
  int64_t messages = 100000;  // huge_history; long_login_token: the token's bytes
  std::string host;        // dead_address_first
  int32_t port = 1;        // dead_address_first
  int64_t every = 1;       // fire on every N-th match only (the others pass untouched)
  int64_t matched = 0;     // matches so far
};

class Faults {
 public:
  Faults() = default;
  static Result<Faults> Parse(const std::string& jsonText);
  static Result<Faults> Load(const std::string& path);
  Faults(Faults&& o) noexcept : rules_(std::move(o.rules_)), log_(o.log_) {}
  Faults& operator=(Faults&& o) noexcept {
    rules_ = std::move(o.rules_);
    log_ = o.log_;
    return *this;
  }

  void SetLog(RequestLog* log) { log_ = log; }
  void Add(FaultRule rule);

  // The first rule named `fault` that applies to this data centre and method and has uses
  // left, without using it up.
  std::optional<FaultRule> Peek(std::string_view fault, int32_t dc,
                                std::string_view method = {}) const;
  // The same, counting a match; when the rule fires (every `every`-th match) it uses one of its
  // uses, logs a "fault" event and is returned.
  std::optional<FaultRule> Take(std::string_view fault, int32_t dc,
                                std::string_view method = {});
  bool Empty() const;

 private:
  std::optional<size_t> FindLocked(std::string_view fault, int32_t dc,
                                   std::string_view method) const;
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
  RequestLog* log_ = nullptr;
};

}  // namespace qp::sandbox
