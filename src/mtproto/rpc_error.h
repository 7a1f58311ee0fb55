// Telegram's rpc_error as an Error value: the message split into type and argument, and the
// texts "rpc error code <code>: <message>" / "rpc error code <code>: <type> (<argument>)",
// numbers in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qp::mtproto {

// Splits an error message at "_": parts of ASCII digits are the argument (the last one wins),
// the other parts joined by "_" are the type. A message without "_", or one with an empty
// or out-of-range digit part, keeps the whole message as its type and has no argument.
RpcErrorInfo ParseRpcError(int32_t code, std::string_view message);

// The Error for an rpc_error, text formatted as above, Error::rpc filled.
Error RpcError(int32_t code, std::string_view message);

}  // namespace qp::mtproto
