/*
 * Checks Session against recorded packets and against clocks the tests control. The vector tests
 * build a session from the JSON file's key, salt and session id, then compare Seal and Open with
 * known bytes and feed Open damaged packets. The others cover container parsing, the numbering of
 * outgoing messages, and the replay window and time limits of Fresh, with a frozen clock so that
 * each result is exact.
 */
#include "mtproto/session.h"

#include <gtest/gtest.h>

#include "crypto/test_vectors.h"
#include "tl/ids.h"
#include "wire/endian.h"

namespace qp::mtproto {

using namespace tl::ids;  // the constructor ids encoded by hand
namespace {

using crypto::testing::Hex;
using crypto::testing::LoadVectors;
using crypto::testing::Unhex;

// Turns the 8 bytes of a hex field into an integer, lowest byte first. The temporary from Unhex
// lives until the call returns, so the pointer stays valid.
int64_t Le(const std::string& hex) { return wire::ReadLong(Unhex(hex).data()); }

// Salt and session id come from the first case alone, so the cases run through this session must
// share them: Seal writes both into the packet and Open compares the session id.
Session VectorSession(const nlohmann::json& v, UnixClock clock = {}) {
  const auto& c = v["cases"][0];
  return Session(Unhex(v["auth_key"]), Le(c["salt"]), Le(c["session_id"]), std::move(clock));
}

TEST(Session, SealsClientMessagesLikeTheVectors) {
  auto v = LoadVectors("mtproto2_message.json");
  Session s = VectorSession(v);
  for (const auto& c : v["cases"]) {
    if (c["direction"] != "client->server") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    // The recorded padding makes the packet reproducible; an empty one would make Seal draw random
    // bytes.
    Bytes packet = s.Seal(c["msg_id"].get<int64_t>(), c["seq_no"].get<int32_t>(), Unhex(c["body"]),
                          Unhex(c["padding"]));
    EXPECT_EQ(Hex(packet), c["packet"]);
  }
}

TEST(Session, OpensServerMessagesLikeTheVectors) {
  auto v = LoadVectors("mtproto2_message.json");
  Session s = VectorSession(v);
  for (const auto& c : v["cases"]) {
    if (c["direction"] != "server->client") continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    auto m = s.Open(Unhex(c["packet"]));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->msgId, c["msg_id"].get<int64_t>());
    EXPECT_EQ(m->seqNo, c["seq_no"].get<int32_t>());
    EXPECT_EQ(Hex(m->body), c["body"]);
  }
}

TEST(Session, RejectsEveryTamperedServerPacket) {
  auto v = LoadVectors("mtproto2_message.json");
  Session s = VectorSession(v);
  for (const auto& c : v["reject_cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto m = s.Open(Unhex(c["packet"]));
    ASSERT_FALSE(m.has_value());
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(m.error().text.rfind("message rejected: ", 0), 0u) << m.error().text;
  }
  // Short, misaligned and transport-error-sized packets.
  Bytes good = Unhex(v["cases"][2]["packet"]);
  // Cutting 1 byte breaks the 16-byte block alignment. Cutting 16 keeps it, so that packet has to
  // fail on its contents instead.
  for (size_t len : {size_t(0), size_t(4), size_t(23), size_t(24), good.size() - 1, good.size() - 16}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(s.Open(good.substr(0, len)).has_value());
  }
}

TEST(Session, ParsesContainers) {
  auto v = LoadVectors("mtproto2_message.json");
  const auto& c = v["cases"][3];
  Bytes body = Unhex(c["body"]);
  auto inner = ParseContainer(body);
  ASSERT_TRUE(inner.has_value()) << inner.error().text;
  ASSERT_EQ(inner->size(), 2u);
  EXPECT_EQ(wire::PeekId((*inner)[0].body), kNewSessionCreated);
  EXPECT_EQ(wire::PeekId((*inner)[1].body), kRpcResult);
  // An odd seq_no marks a content-related message, as NextSeqNo does for outgoing ones.
  for (const Message& m : *inner) EXPECT_EQ(m.seqNo & 1, 1);

  // The container the vectors give for msgs_ack + ping round-trips.
  auto tlv = LoadVectors("tl.json");
  for (const auto& t : tlv["cases"]) {
    if (t["name"] != "msg_container [msgs_ack, ping]") continue;
    auto msgs = ParseContainer(Unhex(t["hex"]));
    ASSERT_TRUE(msgs.has_value());
    EXPECT_EQ(Hex(EncodeContainer(*msgs)), t["hex"]);
  }

  // Each body breaks one rule of the container format. "abc" is 3 bytes long, so not a multiple of
  // 4, and "too many" announces 1025 messages but carries none.
  struct Bad {
    const char* name;
    Bytes body;
  } bad[] = {
      {"truncated", body.substr(0, body.size() - 4)},
      {"trailing bytes", body + Bytes(4, '\0')},
      {"nested", EncodeContainer({Message{5, 1, EncodeContainer({})}})},
      {"odd length", EncodeContainer({Message{5, 1, "abc"}})},
      {"too many", [] {
         Bytes b;
         wire::PutUInt(b, kMsgContainer);
         wire::PutInt(b, 1025);
         return b;
       }()},
      {"not a container", Bytes(8, '\0')},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(ParseContainer(b.body).has_value());
  }
  EXPECT_TRUE(ParseContainer(EncodeContainer({})).has_value());  // empty containers happen
}

TEST(Session, MessageIdsAndSequenceNumbers) {
  // The half second fills the low 32 bits of the id with a fraction near 2^31, which the nonzero
  // check below relies on.
  int64_t now = 1735689600LL * 1'000'000'000 + 500'000'000;  // half a second past
  Session s(Bytes(256, 'k'), 0, 1, [&] { return now; });
  int64_t first = s.NextMsgId();
  EXPECT_EQ(first >> 32, 1735689600);
  EXPECT_EQ(first % 4, 0);
  EXPECT_NE(first & 0xffffffff, 0);
  // A frozen clock still gives strictly increasing ids.
  EXPECT_EQ(s.NextMsgId(), first + 4);
  // On an exact second the fraction is zero, yet the low half comes out as 4.
  EXPECT_EQ(MsgIdForTime(1735689600LL * 1'000'000'000) & 0xffffffff, 4);

  // The content counter runs 0, 1, 1, 2, 3 over these calls: 0*2+1=1, 1*2=2, 1*2+1=3, 2*2+1=5,
  // 3*2=6.
  EXPECT_EQ(s.NextSeqNo(true), 1);
  EXPECT_EQ(s.NextSeqNo(false), 2);
  EXPECT_EQ(s.NextSeqNo(true), 3);
  EXPECT_EQ(s.NextSeqNo(true), 5);
  EXPECT_EQ(s.NextSeqNo(false), 6);

  // A server msg_id 100 s ahead moves our clock: the next id follows the server's time.
  s.SyncTime((1735689700LL << 32) | 1);
  // The offset is 1735689700 minus 1735689600.5, so 99.5 s, and the frozen clock now reads the
  // server's second.
  EXPECT_EQ(s.NextMsgId() >> 32, 1735689700);
  EXPECT_TRUE(s.timeSynced());
}

TEST(Session, FreshRejectsReplaysOldIdsAndBadTimes) {
  int64_t now = 1735689600LL * 1'000'000'000;
  Session s(Bytes(256, 'k'), 0, 1, [&] { return now; });
  // Seconds go in the upper 32 bits; n*4+1 keeps the lower part odd, like a server id, and
  // distinct for each n.
  auto id = [](int64_t sec, int n) { return (sec << 32) | (n * 4 + 1); };
  EXPECT_TRUE(s.Fresh(id(1735689600, 1)));
  EXPECT_FALSE(s.Fresh(id(1735689600, 1)));  // duplicate
  // This id lies 600 s back, which the time check would refuse.
  EXPECT_TRUE(s.Fresh(id(1735689000, 2)));   // no time check before the clock is synchronized

  // Even a zero offset marks the clock as synchronized and so turns the time check on.
  s.SetTimeOffset(0);
  // The times sit one second either side of the limits, 300 s back and 30 s ahead. Each case has
  // its own n, so none fails as a duplicate, and the last passes only through its exemption.
  struct Case {
    int64_t msgId;
    bool exempt;
    bool fresh;
  } cases[] = {
      {id(1735689600 - 299, 3), false, true},
      {id(1735689600 - 301, 4), false, false},
      {id(1735689600 + 29, 5), false, true},
      {id(1735689600 + 31, 6), false, false},
      {id(1735689600 + 31, 7), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgId);
    EXPECT_EQ(s.Fresh(c.msgId, c.exempt), c.fresh);
  }

  // Once 500 ids are remembered, an id below all of them is a replay.
  Session w(Bytes(256, 'k'), 0, 1, [&] { return now; });
  // Fills the window exactly, with n from 100 to 599. This session is never synchronized, so 50 is
  // refused for lying below the smallest id, while 700 is accepted and pushes out 100.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.Fresh(id(1735689600, 100 + i)));
  EXPECT_FALSE(w.Fresh(id(1735689600, 50)));
  EXPECT_TRUE(w.Fresh(id(1735689600, 700)));
}

}  // namespace
}  // namespace qp::mtproto
