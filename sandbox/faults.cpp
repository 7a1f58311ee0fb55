/*
 * Turns JSON fault rules into an ordered list and decides whether a named fault applies to a data
 * centre and method. Load hands a file's text to Parse, which rejects the whole set at the first
 * bad rule. Peek and Take both search through FindLocked, where the first usable rule wins, so
 * list order matters; Take alone changes the counters.
 */
#include "faults.h"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "request_log.h"

namespace qp::sandbox {
namespace {

const std::set<std::string>& KnownFaults() {
  static const std::set<std::string> kNames = {
      "refuse_connections", "drop_connection", "delay",        "rpc_error",
      "flood_wait",         "bad_server_salt", "unknown_key",  "no_ack",
      "wrong_msg_key",      "bad_dh",          "transport_error", "dh_retry",
      "not_modified",       "oversized_packet", "garbage",     "ack_and_close",
      "bad_msg_notification", "answer_and_close", "new_session", "huge_history",
      "stall",              "dead_address_first", "long_login_token"};
  return kNames;
}

}  // namespace

Result<Faults> Faults::Parse(const std::string& jsonText) {
  Faults faults;
  try {
    auto root = nlohmann::json::parse(jsonText);
    if (!root.is_object() || !root.contains("rules") || !root["rules"].is_array())
      return Error("faults: want {\"rules\":[...]}");
    for (const auto& r : root["rules"]) {
      FaultRule rule;
      // Only "fault" is mandatory: at() throws without it. The value() calls below fall back just
      // for an absent key, so an explicit null throws and becomes an Error in the catch.
      rule.fault = r.at("fault").get<std::string>();
      if (!KnownFaults().count(rule.fault)) return Error("faults: unknown fault \"" + rule.fault + "\"");
      rule.dc = r.value("dc", 0);
      rule.method = r.value("method", std::string());
      rule.count = r.value("count", int64_t{-1});
      rule.after = r.value("after", int64_t{1});
      rule.ms = r.value("ms", int64_t{0});
      rule.code = r.value("code", rule.fault == "transport_error"        ? -429
                                  : rule.fault == "bad_msg_notification" ? 16
                                                                         : 400);
      rule.message = r.value("message", std::string("INTERNAL"));
      rule.seconds = r.value("seconds", int64_t{30});
      rule.variant = r.value("variant", std::string("prime"));
      rule.messages = r.value("messages", int64_t{100000});
      rule.host = r.value("host", std::string("::1"));
      rule.port = r.value("port", int32_t{1});
      if (rule.messages < 1 || rule.messages > 1000000) return Error("faults: messages must be 1 to 1000000");
      if (rule.fault == "bad_dh" && rule.variant != "prime" && rule.variant != "g" &&
          rule.variant != "g_a")
        return Error("faults: bad_dh variant must be prime, g or g_a");
      rule.every = r.value("every", int64_t{1});
      // Take uses every as a divisor, so zero must not get in. Too small an after or ms is raised
      // to its minimum instead of refused.
      if (rule.every < 1) return Error("faults: every must be 1 or more");
      if (rule.after < 1) rule.after = 1;
      if (rule.ms < 0) rule.ms = 0;
      faults.rules_.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    return Error(std::string("faults: ") + e.what());
  }
  return faults;
}

Result<Faults> Faults::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("faults: cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

void Faults::Add(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

bool Faults::Empty() const {
  std::lock_guard lock(mu_);
  return rules_.empty();
}

// The caller must hold mu_, and the index is good only while it does. A spent rule (count 0) is
// skipped, so a later one of the same name can take over.
std::optional<size_t> Faults::FindLocked(std::string_view fault, int32_t dc,
                                         std::string_view method) const {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const auto& r = rules_[i];
    if (r.fault != fault || r.count == 0) continue;
    if (r.dc != 0 && r.dc != dc) continue;
    if (!r.method.empty() && r.method != method) continue;
    return i;
  }
  return std::nullopt;
}

// Ignores every, so it also returns a rule on occasions that Take would let pass. The result is a
// copy and outlives the lock.
std::optional<FaultRule> Faults::Peek(std::string_view fault, int32_t dc,
                                      std::string_view method) const {
  std::lock_guard lock(mu_);
  auto i = FindLocked(fault, dc, method);
  if (!i) return std::nullopt;
  return rules_[*i];
}

std::optional<FaultRule> Faults::Take(std::string_view fault, int32_t dc,
                                      std::string_view method) {
  FaultRule taken;
  {
    std::lock_guard lock(mu_);
    auto i = FindLocked(fault, dc, method);
    if (!i) return std::nullopt;
    FaultRule& rule = rules_[*i];
    // A match counts whether or not it fires: with every 3, matches 1 and 2 pass and 3 fires. A
    // pass ends the call; later rules are not tried.
    if (++rule.matched % rule.every != 0) return std::nullopt;
    // Passes use nothing up: with count 2 and every 3 the rule fires on matches 3 and 6, then is
    // spent. The unlimited -1 stays as it is.
    if (rule.count > 0) --rule.count;
    taken = rule;
  }
  // Logs from the copy after the lock is released, so logging does not hold up other lookups.
  if (log_) log_->Fault(dc, taken.fault, std::string(method));
  return taken;
}

}  // namespace qp::sandbox
