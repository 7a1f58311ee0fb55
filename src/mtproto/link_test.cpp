// A kept link without a data centre to reach: what it does while held and once nobody holds
// it. Connections and sessions are tested end to end against the sandbox.
#include "mtproto/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qp::mtproto {
namespace {

using std::chrono::milliseconds;

// Waits (at most 10 s) until the link refuses new holders: its loop has ended.
bool Ends(DcLink& link) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (!link.Hold()) return true;
    link.Release();
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

LinkOptions Unreachable(std::atomic<int>& attempts) {
  LinkOptions o;
  o.dc = 2;
  o.addresses = [](int32_t) { return std::vector<Endpoint>{}; };  // "no addresses for DC 2"
  o.onRetry = [&attempts](const Error&, Clock::duration) { ++attempts; };
  o.idleClose = milliseconds(60000);
  return o;
}

TEST(KeptLink, NobodyHoldingItEndsItWithoutReconnecting) {
  std::atomic<int> attempts{0};
  DcLink link(Unreachable(attempts));
  link.Start();
  EXPECT_TRUE(Ends(link));
  EXPECT_LE(attempts.load(), 1);
  CallPtr call = link.Submit("x");
  ASSERT_TRUE(call->done());
  EXPECT_EQ(call->result().error().text, "connection closed");
}

TEST(KeptLink, TriesAgainWhileHeldAndEndsOnceReleased) {
  std::atomic<int> attempts{0};
  DcLink link(Unreachable(attempts));
  ASSERT_TRUE(link.Hold());
  link.Start();
  CallPtr call = link.Submit("x");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (attempts.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(attempts.load(), 3);
  EXPECT_FALSE(call->done());
  link.Release();
  EXPECT_TRUE(Ends(link));
  // The call its holder gave up on is failed, not left waiting.
  EXPECT_TRUE(call->done());
  EXPECT_EQ(call->result().error().text, "connection closed");
}

TEST(KeptLink, AnUnkeptLinkIgnoresHolders) {
  std::atomic<int> attempts{0};
  LinkOptions o = Unreachable(attempts);
  o.idleClose.reset();
  DcLink link(std::move(o));
  link.Start();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (attempts.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(attempts.load(), 2);  // it keeps trying with nobody holding it
  EXPECT_TRUE(link.Hold());
  link.Release();
  link.Stop();
}

}  // namespace
}  // namespace qp::mtproto
