/*
 * Turns an rpc_error into an Error and decides what an error calls for next. RpcError has
 * ParseRpcError split the message, formats the text from the parts and stores them in the Error.
 * ClassifyError works from those stored fields, the error's kind and its transport code, never
 * from the text.
 */
#include "mtproto/rpc_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qp::mtproto {
namespace {

// Also true for an empty part, which ParseRpcError then rejects.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty parts: "FLOOD_WAIT_" gives "FLOOD", "WAIT" and "".
std::vector<std::string_view> SplitUnderscore(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('_', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

RpcErrorInfo ParseRpcError(int32_t code, std::string_view message) {
  RpcErrorInfo info;
  info.code = code;
  info.message = std::string(message);
  info.type = info.message;
  std::vector<std::string_view> parts = SplitUnderscore(message);
  if (parts.size() < 2) return info;

  // Collected in locals, so an early return leaves info with the whole message as its type.
  std::string type;
  std::optional<int64_t> argument;
  for (std::string_view part : parts) {
    if (!AllDigits(part)) {
      if (!type.empty()) type.push_back('_');
      type.append(part);
      continue;
    }
    // An empty part counts as a digit part that cannot be read.
    if (part.empty() || part.size() > 19) return info;
    std::string digits(part);
    // strtoll leaves errno alone on success, so an old ERANGE has to be cleared. The check is
    // needed even with at most 19 digits: 9999999999999999999 exceeds int64.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE || end != digits.c_str() + digits.size()) return info;
    argument = static_cast<int64_t>(v);
  }
  info.type = std::move(type);
  info.argument = argument;
  return info;
}

Error RpcError(int32_t code, std::string_view message) {
  RpcErrorInfo info = ParseRpcError(code, message);
  char head[64];
  std::snprintf(head, sizeof head, "rpc error code %d: ", static_cast<int>(code));
  std::string text = head;
  if (info.argument) {
    text += info.type;
    text += " (" + std::to_string(*info.argument) + ")";
  } else {
    text += info.message;
  }
  return Error(std::move(text), std::move(info));
}

ErrorClass ClassifyError(const Error& e) {
  if (e.Is(ErrorKind::kNoServerKey) || e.Is(ErrorKind::kLoggedOut) ||
      e.Is(ErrorKind::kRefused)) {
    return ErrorClass::kPermanent;
  }
  if (e.Is(ErrorKind::kTransport)) {
    return e.transportCode == -404 ? ErrorClass::kUnknownKey : ErrorClass::kRetry;
  }
  if (!e.rpc) return ErrorClass::kRetry;
  const std::string& t = e.rpc->type;
  // Code 401 is permanent whatever its type, so it is tested before the types below.
  if (e.rpc->code == 401 || t == "AUTH_KEY_UNREGISTERED" || t == "SESSION_EXPIRED" ||
      t == "AUTH_KEY_DUPLICATED") {
    return ErrorClass::kPermanent;
  }
  if (t == "FLOOD_WAIT" || t == "FLOOD_PREMIUM_WAIT") return ErrorClass::kFloodWait;
  // Without an argument there is no data centre to go to, and the error falls through to kRetry.
  if (t.ends_with("_MIGRATE") && e.rpc->argument) {
    return t == "FILE_MIGRATE" || t == "STATS_MIGRATE" ? ErrorClass::kMigrateAux : ErrorClass::kMigrate;
  }
  return ErrorClass::kRetry;
}

}  // namespace qp::mtproto
