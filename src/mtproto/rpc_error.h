// Telegram's rpc_error as an Error value: the message split into type and argument, and the
// texts "rpc error code <code>: <message>" / "rpc error code <code>: <type> (<argument>)",
// numbers in decimal. Beside it, the one place that says what any error from a connection or
// a request means for what happens next.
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

// What an error means for the connection it ended or the request it failed.
enum class ErrorClass {
  kRetry,       // nothing special: fail the request, or connect again after the back-off
  kFloodWait,   // FLOOD_WAIT, FLOOD_PREMIUM_WAIT: the rpc argument is the wait in seconds
  kMigrate,     // PHONE_/USER_/NETWORK_MIGRATE_<dc> (any *_MIGRATE but these two): the
                // account's home is data centre <dc>
  kMigrateAux,  // FILE_MIGRATE_<dc>, STATS_MIGRATE_<dc>: this request goes to data centre <dc>
  kUnknownKey,  // transport error -404: the server does not know our key; create a new one
  kPermanent,   // trying again cannot help: rpc code 401, AUTH_KEY_UNREGISTERED,
                // SESSION_EXPIRED, AUTH_KEY_DUPLICATED, a server without any of our keys, a
                // session that needs a new login (kLoggedOut), a proxy's refusal (kRefused)
};
ErrorClass ClassifyError(const Error& error);

}  // namespace qp::mtproto
