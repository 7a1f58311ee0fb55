/*
 * Checks how errors travel through QP_TRY and Wrap. Three helpers form a chain: the innermost
 * fails with a kind, the next adds a prefix, the outermost passes the error on unprefixed and
 * changes Result to Status. The tests look at the text, the kind and how often the macro's
 * arguments are evaluated.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Error(ErrorKind::kCorrupt, "bad digits");
  return 7;
}

Result<int> Doubled(bool ok) {
  Result<int> n = Parse(ok);
  QP_TRY(n, "parse");
  return *n * 2;
}

Status Checked(bool ok) {
  QP_TRY(Doubled(ok));
  return Status::Ok();
}

TEST(Error, TryReturnsTheErrorBehindItsPrefixAndKeepsTheKind) {
  ASSERT_TRUE(Doubled(true));
  EXPECT_EQ(*Doubled(true), 14);

  Status s = Checked(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "parse: bad digits");
  EXPECT_TRUE(s.error().Is(ErrorKind::kCorrupt));
  EXPECT_FALSE(s.error().IsTimeout());
}

TEST(Error, TryEvaluatesItsExpressionOnceAndThePrefixOnlyOnFailure) {
  int calls = 0, prefixes = 0;
  auto run = [&](bool ok) -> Status {
    // The parentheses around the prefix keep its comma from splitting it into two macro arguments.
    QP_TRY(([&] { ++calls; return Parse(ok); })(), (++prefixes, std::string("p")));
    return Status::Ok();
  };
  EXPECT_TRUE(run(true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(prefixes, 0);
  EXPECT_FALSE(run(false));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(prefixes, 1);
}

TEST(Error, RpcErrorsHaveTheRpcKindThroughWrapping) {
  Error e = Wrap("call", Error("rpc error code 420: FLOOD_WAIT_3", {420, "FLOOD_WAIT_3", "FLOOD_WAIT", 3}));
  EXPECT_TRUE(e.Is(ErrorKind::kRpc));
  ASSERT_TRUE(e.rpc);
  EXPECT_EQ(e.rpc->argument, 3);
}

}  // namespace
}  // namespace qp
