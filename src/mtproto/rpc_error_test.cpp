#include "mtproto/rpc_error.h"

#include <gtest/gtest.h>

namespace qp::mtproto {
namespace {

TEST(RpcError, SplitsMessageIntoTypeAndArgument) {
  struct Case {
    int32_t code;
    const char* message;
    const char* type;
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
    SCOPED_TRACE(c.message);
    Error e = RpcError(c.code, c.message);
    EXPECT_EQ(e.text, c.text);
    ASSERT_TRUE(e.rpc.has_value());
    EXPECT_EQ(e.rpc->code, c.code);
    EXPECT_EQ(e.rpc->message, c.message);
    EXPECT_EQ(e.rpc->type, c.type);
    EXPECT_EQ(e.rpc->argument, c.argument);
  }
}

}  // namespace
}  // namespace qp::mtproto
