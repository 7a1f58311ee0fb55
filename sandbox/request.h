// Decoding of the client's API requests. Functions are decoded field by field against the
// schema (generic !X queries recursively), and the wrappers invokeWithLayer, initConnection,
// invokeWithoutUpdates and invokeAfterMsg(s) are peeled off, keeping what they carried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tl/tl.h"

namespace qp::sandbox {

// A function call: its combinator and fields (Object::Get/Int/... work on it).
Result<tl::ObjectPtr> DecodeFunction(BytesView data, size_t* consumed = nullptr, int depth = 0);

// The TL name of the function whose id starts `data`, or "" when unknown.
std::string FunctionName(BytesView data);

struct Request {
  std::vector<std::string> wrappers;  // outermost first
  int32_t layer = 0;                  // from invokeWithLayer, 0 when absent
  tl::ObjectPtr init;                 // the initConnection object, when present
  tl::ObjectPtr query;                // the innermost request
  std::string method;                 // its TL name
};

// Decodes a request and peels its wrappers.
Result<Request> DecodeRequest(BytesView data);

}  // namespace qp::sandbox
