// The request log: one JSON object per line, written and flushed at once, so tests can read it
// while the server runs. Without a path nothing is written.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qp::sandbox {

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  Status Open(const std::string& path);  // truncates the file
  void Write(const nlohmann::ordered_json& line);

  // Shorthands for the common events.
  void Event(int dc, const char* event);
  // An accepted connection and the address it came from.
  void Connect(int dc, const std::string& from);
  void Reject(int dc, const std::string& reason);
  void Fault(int dc, const std::string& fault, const std::string& method);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
};

}  // namespace qp::sandbox
