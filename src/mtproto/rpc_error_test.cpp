/*
 * Checks how rpc_error messages are split and formatted, and which class each error falls into.
 * Both tests walk a table of cases: the first builds each Error through RpcError and compares its
 * text and stored parts, the second passes ready-made errors to ClassifyError. No connection is
 * needed, as both functions depend on their arguments alone.
 */
#include "mtproto/rpc_error.h"

#include <gtest/gtest.h>

namespace qp::mtproto {
namespace {

TEST(RpcError, SplitsMessageIntoTypeAndArgument) {
  struct Case {
    int32_t code;
    const char* message;
    const char* type;
    // Empty when the message must stay whole; then type equals message and the text shows no
    // parentheses.
    std::optional<int64_t> argument;
    const char* text;
  } cases[] = {
      {400, "USERNAME_INVALID", "USERNAME_INVALID", std::nullopt, "rpc error code 400: USERNAME_INVALID"},
      {420, "FLOOD_WAIT_30", "FLOOD_WAIT", 30, "rpc error code 420: FLOOD_WAIT (30)"},
      {303, "PHONE_MIGRATE_4", "PHONE_MIGRATE", 4, "rpc error code 303: PHONE_MIGRATE (4)"},
      {420, "FLOOD_PREMIUM_WAIT_5", "FLOOD_PREMIUM_WAIT", 5, "rpc error code 420: FLOOD_PREMIUM_WAIT (5)"},
      // A later digit part replaces an earlier one; the other parts form the type.
      {400, "A_1_B_2", "A_B", 2, "rpc error code 400: A_B (2)"},
      {500, "TIMEOUT", "TIMEOUT", std::nullopt, "rpc error code 500: TIMEOUT"},
      // Empty or out-of-range digit parts keep the whole message as the type.
      {420, "FLOOD_WAIT_", "FLOOD_WAIT_", std::nullopt, "rpc error code 420: FLOOD_WAIT_"},
      {420, "FLOOD__WAIT", "FLOOD__WAIT", std::nullopt, "rpc error code 420: FLOOD__WAIT"},
      {420, "FLOOD_WAIT_99999999999999999999", "FLOOD_WAIT_99999999999999999999", std::nullopt,
       "rpc error code 420: FLOOD_WAIT_99999999999999999999"},
      {-503, "Timeout", "Timeout", std::nullopt, "rpc error code -503: Timeout"},
      {400, "", "", std::nullopt, "rpc error code 400: "},
  };
  for (const Case& c : cases) {
    // Adds the message to a failure's output, since all rows share the same checks.
    SCOPED_TRACE(c.message);
    Error e = RpcError(c.code, c.message);
    EXPECT_EQ(e.text, c.text);
    // An ASSERT, because the lines below dereference e.rpc and must not run without it.
    ASSERT_TRUE(e.rpc.has_value());
    EXPECT_EQ(e.rpc->code, c.code);
    EXPECT_EQ(e.rpc->message, c.message);
    EXPECT_EQ(e.rpc->type, c.type);
    EXPECT_EQ(e.rpc->argument, c.argument);
  }
}

TEST(RpcError, ClassifiesWhatAnErrorMeansForTheConnection) {
  Error noKey(ErrorKind::kNoServerKey, "key fingerprint not found");
  Error unknownKey(ErrorKind::kTransport, "transport error -404");
  // Set by hand because the classifier reads this field and not the text; the "text only" row has
  // the same words without it and expects kRetry.
  unknownKey.transportCode = -404;
  Error flood(ErrorKind::kTransport, "transport error -429");
  flood.transportCode = -429;
  // The wrapped rows check that Wrap keeps the kind, the transport code and the rpc part, as
  // errors gain context on their way up. Two rows miss their class by the type alone:
  // "FLOOD_WAIT_" keeps its trailing "_" and so is not FLOOD_WAIT, and in "PHONE_MIGRATE_X" the X
  // joins the type, which then no longer ends in "_MIGRATE".
  struct Case {
    const char* name;
    Error error;
    ErrorClass want;
  } cases[] = {
      {"plain", Error("read tcp: connection reset"), ErrorClass::kRetry},
      {"timeout", Error(ErrorKind::kTimeout, "timed out"), ErrorClass::kRetry},
      {"no server key", noKey, ErrorClass::kPermanent},
      {"no server key wrapped", Wrap("connect", noKey), ErrorClass::kPermanent},
      {"-404", unknownKey, ErrorClass::kUnknownKey},
      {"-404 wrapped", Wrap("key exchange", unknownKey), ErrorClass::kUnknownKey},
      {"-429", flood, ErrorClass::kRetry},
      {"logged out", Error(ErrorKind::kLoggedOut, "run quillpost auth"), ErrorClass::kPermanent},
      {"proxy refused", Wrap("proxy h:1", Error(ErrorKind::kRefused, "socks5: login refused")),
       ErrorClass::kPermanent},
      // A text that only looks like a transport error is not one.
      {"text only", Error("transport error -404"), ErrorClass::kRetry},
      {"401 any", RpcError(401, "SESSION_PASSWORD_NEEDED"), ErrorClass::kPermanent},
      {"key unregistered", RpcError(400, "AUTH_KEY_UNREGISTERED"), ErrorClass::kPermanent},
      {"session expired", RpcError(400, "SESSION_EXPIRED"), ErrorClass::kPermanent},
      {"key duplicated", RpcError(406, "AUTH_KEY_DUPLICATED"), ErrorClass::kPermanent},
      {"flood", RpcError(420, "FLOOD_WAIT_30"), ErrorClass::kFloodWait},
      {"premium flood", RpcError(420, "FLOOD_PREMIUM_WAIT_5"), ErrorClass::kFloodWait},
      {"flood without seconds", RpcError(420, "FLOOD_WAIT_"), ErrorClass::kRetry},
      {"phone migrate", RpcError(303, "PHONE_MIGRATE_4"), ErrorClass::kMigrate},
      {"user migrate", RpcError(303, "USER_MIGRATE_2"), ErrorClass::kMigrate},
      {"network migrate", RpcError(303, "NETWORK_MIGRATE_5"), ErrorClass::kMigrate},
      {"file migrate", RpcError(303, "FILE_MIGRATE_3"), ErrorClass::kMigrateAux},
      {"stats migrate", RpcError(303, "STATS_MIGRATE_3"), ErrorClass::kMigrateAux},
      {"migrate without dc", RpcError(303, "PHONE_MIGRATE_X"), ErrorClass::kRetry},
      {"other rpc", RpcError(400, "USERNAME_INVALID"), ErrorClass::kRetry},
      {"rpc wrapped", Wrap("rpcDoRequest", RpcError(400, "SESSION_EXPIRED")), ErrorClass::kPermanent},
  };
  for (const Case& c : cases) {
    // Uses the row's name, as several rows share the same error text.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyError(c.error), c.want);
  }
}

}  // namespace
}  // namespace qp::mtproto
