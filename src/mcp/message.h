// Classification of one input line into the JSON-RPC message kinds the endpoint knows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace qp::mcp {

enum class MessageKind { kUndecodable, kRequest, kNotification, kResponse, kErrorObject };

struct Message {
  MessageKind kind = MessageKind::kUndecodable;
  // Requests and responses: the id as compact JSON, written back verbatim in the answer. An
  // integer id is its decimal digits, a string id the string re-encoded with the writer's
  // escapes, so the two kinds never share a key ("5" and "\"5\"").
  std::string id;
  std::string jsonrpc;        // never checked
  std::string method;         // requests and notifications
  // "params" of requests and notifications; nullptr when absent or null. Points into document.
  const json::Value* params = nullptr;
  std::unique_ptr<json::Value> document;
};

// Tries the kinds in the order request, notification, response, error object; the first that
// fits decides. Member names match exactly or in other letter case. A request's id is a 64-bit
// integer or a string; any other id (a fraction, an exponent, an object) makes it undecodable.
Message Classify(std::string_view line);

// The id form of Message::id for a JSON id value; nullopt for a value that is no valid id.
std::optional<std::string> RequestIdOf(const json::Value& id);

}  // namespace qp::mcp
