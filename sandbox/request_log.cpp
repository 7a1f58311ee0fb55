/*
 * Appends JSON lines to a file under a mutex; the shorthands build an object and hand it to Write,
 * which drops it while no file is open.
 */
#include "request_log.h"

#include <cerrno>
#include <cstring>

namespace qp::sandbox {

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

Status RequestLog::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  // A failed open leaves file_ null, so later writes are dropped, and the earlier file is closed
  // already.
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return Error("request log " + path + ": " + std::strerror(errno));
  return {};
}

void RequestLog::Write(const nlohmann::ordered_json& line) {
  std::lock_guard lock(mu_);
  if (!file_) return;
  // Invalid UTF-8 becomes a replacement character; the default handler would throw.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void RequestLog::Event(int dc, const char* event) {
  if (!file_) return;
  Write({{"dc", dc}, {"event", event}});
}

void RequestLog::Connect(int dc, const std::string& from) {
  if (!file_) return;
  Write({{"dc", dc}, {"event", "connect"}, {"from", from}});
}

void RequestLog::Reject(int dc, const std::string& reason) {
  if (!file_) return;
  Write({{"dc", dc}, {"event", "reject"}, {"reason", reason}});
}

void RequestLog::Fault(int dc, const std::string& fault, const std::string& method) {
  if (!file_) return;
  nlohmann::ordered_json line{{"dc", dc}, {"event", "fault"}, {"fault", fault}};
  if (!method.empty()) line["method"] = method;
  Write(line);
}


}  // namespace qp::sandbox
