// Classification of one input line into the JSON-RPC message kinds the endpoint knows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace qp::mcp {

enum class MessageKind { kUndecodable, kRequest, kNotification, kResponse, kErrorObject };

struct Message {
  MessageKind kind = MessageKind::kUndecodable;
  int64_t id = 0;             // requests and responses
  std::string jsonrpc;        // never checked
  std::string method;         // requests and notifications
  // "params" of requests and notifications; nullptr when absent or null. Points into document.
  const json::Value* params = nullptr;
  std::unique_ptr<json::Value> document;
};

// Tries the kinds in the order request, notification, response, error object; the first that
// fits decides. Member names match exactly or in other letter case.
Message Classify(std::string_view line);

}  // namespace qp::mcp
