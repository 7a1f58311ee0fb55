// The container walk shared by the client and the sandbox: what each fault is, and the client's
// stricter reading on top of it.
#include <gtest/gtest.h>

#include "tl/ids.h"
#include "tl/tl.h"
#include "wire/container.h"
#include "wire/msg_id.h"

namespace qp::wire {
namespace {

// Writes the count and lengths as stated, whatever the bodies really hold, so that a case can
// contradict its own bytes. `tail` follows the last message.
Bytes Container(int32_t count, const std::vector<std::pair<int32_t, Bytes>>& messages, Bytes tail = {}) {
  tl::Writer w;
  w.UInt(tl::ids::kMsgContainer);
  w.Int(count);
  int64_t id = 4;
  for (const auto& [len, body] : messages) {
    // The id is raised before it is written: the first message gets 8, the second 12.
    w.Long(id += 4);
    w.Int(1);
    w.Int(len);
    w.Raw(body);
  }
  w.Raw(tail);
  return w.Take();
}

// Each body goes through the bare walk with a visitor that accepts everything, then through
// ParseContainer, so a case shows where the two part. In "cut header" the 8 tail bytes are used up
// by msg_id and nothing is left for seqno; in "length beyond the input" 8 is stated with 4 bytes
// left.
TEST(WireContainer, Faults) {
  Bytes four(4, 'a');
  struct Case {
    const char* name;
    Bytes body;
    ContainerFault fault;
    const char* parseError;  // nullptr when ParseContainer accepts it
  } cases[] = {
      {"two messages", Container(2, {{4, four}, {8, Bytes(8, 'b')}}), ContainerFault::kNone, nullptr},
      {"empty", Container(0, {}), ContainerFault::kNone, nullptr},
      {"not a container", Bytes(8, '\0'), ContainerFault::kNotContainer, "container: not a container"},
      {"negative count", Container(-1, {}), ContainerFault::kCount, "container: bad message count"},
      {"count above 1024", Container(1025, {}), ContainerFault::kCount, "container: bad message count"},
      {"cut header", Container(1, {}, Bytes(8, 'x')), ContainerFault::kTruncated, "container: truncated"},
      {"length not a multiple of 4", Container(1, {{3, four}}), ContainerFault::kLength,
       "container: bad message length"},
      {"length beyond the input", Container(1, {{8, four}}), ContainerFault::kLength,
       "container: bad message length"},
      {"trailing bytes", Container(1, {{4, four}}, four), ContainerFault::kTrailing,
       "container: trailing bytes"},
      // The walk takes an empty message; the client refuses it.
      {"empty message", Container(1, {{0, {}}}), ContainerFault::kNone, "container: bad message length"},
      {"nested container", Container(1, {{8, Container(0, {})}}), ContainerFault::kNone,
       "container: nested container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForEachInContainer(c.body, [](const MessageView&) { return true; }), c.fault);
    Result<std::vector<Message>> parsed = ParseContainer(c.body);
    if (c.parseError) {
      // ASSERT leaves the test here, since error() below needs a failed result.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text, c.parseError);
    } else {
      EXPECT_TRUE(parsed);
    }
  }
}

TEST(WireContainer, EncodeThenParse) {
  std::vector<Message> in{{8, 1, Bytes(4, 'a')}, {12, 2, Bytes(12, 'b')}};
  Result<std::vector<Message>> out = ParseContainer(EncodeContainer(in));
  ASSERT_TRUE(out);
  // The second message is the one compared: it comes out right only if the walk skipped the first
  // body by its exact length.
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[1].msgId, 12);
  EXPECT_EQ((*out)[1].seqNo, 2);
  EXPECT_EQ((*out)[1].body, Bytes(12, 'b'));
}

TEST(WireContainer, VisitorStopsTheWalk) {
  Bytes body = Container(2, {{4, Bytes(4, 'a')}, {4, Bytes(4, 'b')}});
  int seen = 0;
  // `++seen < 1` is already false on the first call, so a count of 1 shows that the second message
  // was not visited.
  EXPECT_EQ(ForEachInContainer(body, [&](const MessageView&) { return ++seen < 1; }),
            ContainerFault::kRejected);
  EXPECT_EQ(seen, 1);
}

TEST(WireMsgId, ClockIncreasesAndRestarts) {
  MsgIdClock clock;
  int64_t t = int64_t{1735689600} * 1'000'000'000;
  int64_t a = clock.Next(t);
  EXPECT_EQ(a, MsgIdForTime(t));
  // The same time gives the same id again, so the clock answers 4 past the last one. Restart
  // forgets that last id, and the time alone decides again, giving `a` once more.
  EXPECT_EQ(clock.Next(t), a + 4);
  clock.Restart();
  EXPECT_EQ(clock.Next(t), a);
}

}  // namespace
}  // namespace qp::wire
