#include "mtproto/engine.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/test_vectors.h"
#include "tl/ids.h"
#include "wire/endian.h"
#include "tl/tl.h"
#include "wire/envelope.h"

namespace qp::mtproto {

using namespace tl::ids;  // the constructor ids encoded by hand
namespace {

using namespace std::chrono_literals;
using crypto::testing::Hex;
using crypto::testing::LoadVectors;
using crypto::testing::Unhex;

constexpr int64_t kStart = 1735689600LL * 1'000'000'000;

// A client engine and the server side of its session, on a fake clock.
struct Harness {
  Bytes key;
  int64_t sessionId;
  int64_t unixNow = kStart;
  TimePoint now{};
  Timings timings;
  Engine engine;
  int64_t serverMsgId = (kStart / 1'000'000'000 << 32) | 1;

  explicit Harness(Bytes k = Bytes(256, 'K'), int64_t session = 77, int64_t salt = 5)
      : key(std::move(k)), sessionId(session),
        engine(Session(key, salt, session, [this] { return unixNow; }), timings, now) {}

  void Advance(std::chrono::milliseconds d) {
    now += d;
    unixNow += std::chrono::nanoseconds(d).count();
  }

  CallPtr Call(Bytes body) {
    auto call = std::make_shared<mtproto::Call>(std::move(body), nullptr);
    FirstAttempt(*call, now);
    engine.Send(call, now);
    return call;
  }

  // Every message the client wrote since the last look, containers opened.
  struct Seen {
    int64_t salt, msgId;
    int32_t seqNo;
    Bytes body;
  };
  std::vector<Seen> Written() {
    std::vector<Seen> out;
    for (const Bytes& packet : engine.TakeOutgoing()) {
      auto plain = crypto::DecryptMessage(key, packet, 0);
      EXPECT_TRUE(plain.has_value());
      auto m = wire::DecodeInnerMessage(*plain);
      EXPECT_TRUE(m.has_value());
      EXPECT_EQ(m->sessionId, sessionId);
      if (wire::PeekId(m->body) == kMsgContainer) {
        auto inner = ParseContainer(m->body);
        EXPECT_TRUE(inner.has_value());
        for (const Message& i : *inner) {
          EXPECT_LT(i.msgId, m->msgId);
          out.push_back({m->salt, i.msgId, i.seqNo, i.body});
        }
      } else {
        out.push_back({m->salt, m->msgId, m->seqNo, Bytes(m->body)});
      }
    }
    return out;
  }

  // A server packet in this session.
  Bytes Packet(BytesView body, int32_t seqNo, std::optional<int64_t> msgId = std::nullopt) {
    Bytes plain;
    wire::PutLong(plain, 5);
    wire::PutLong(plain, sessionId);
    wire::PutLong(plain, msgId ? *msgId : (serverMsgId += 4));
    wire::PutInt(plain, seqNo);
    wire::PutInt(plain, static_cast<int32_t>(body.size()));
    plain.append(body);
    plain += Bytes(12 + (16 - (plain.size() + 12) % 16) % 16, 'p');
    return crypto::EncryptMessage(key, plain, 8);
  }
  Status Receive(BytesView body, int32_t seqNo = 1) {
    return engine.Receive(Packet(body, seqNo), now);
  }
};

Bytes RpcResult(int64_t reqId, BytesView result) {
  Bytes b;
  wire::PutUInt(b, kRpcResult);
  wire::PutLong(b, reqId);
  b.append(result);
  return b;
}

Bytes RpcErrorBody(int32_t code, const char* message) {
  tl::Writer w;
  w.UInt(kRpcError);
  w.Int(code);
  w.String(message);
  return w.Take();
}

Bytes Service(uint32_t id, std::initializer_list<int64_t> longs, std::initializer_list<int32_t> ints = {}) {
  Bytes b;
  wire::PutUInt(b, id);
  for (int64_t l : longs) wire::PutLong(b, l);
  for (int32_t i : ints) wire::PutInt(b, i);
  return b;
}

TEST(Engine, RoutesAnswersToTheirCalls) {
  auto gz = LoadVectors("gzip.json")["cases"][0];
  struct Case {
    const char* name;
    std::function<Bytes(int64_t reqId)> answer;
    bool ok;
    std::string expect;  // hex of the result, or the error text
  } cases[] = {
      {"plain result", [](int64_t id) { return RpcResult(id, Unhex("b5757299")); }, true, "b5757299"},
      {"gzip result", [&](int64_t id) { return RpcResult(id, Unhex(gz["gzip_packed"])); }, true,
       gz["unpacked"]},
      {"rpc error", [](int64_t id) { return RpcResult(id, RpcErrorBody(420, "FLOOD_WAIT_30")); }, false,
       "rpc error code 420: FLOOD_WAIT (30)"},
      {"broken gzip", [](int64_t id) { return RpcResult(id, Unhex("a1cf7230081f8b0800000000")); }, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    CallPtr call = h.Call("request-body");
    auto sent = h.Written();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "request-body");
    EXPECT_EQ(sent[0].seqNo, 1);
    ASSERT_TRUE(h.Receive(c.answer(sent[0].msgId)));
    ASSERT_TRUE(call->done());
    EXPECT_EQ(call->result().has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(Hex(call->result().value()), c.expect);
    } else if (!c.expect.empty()) {
      EXPECT_EQ(call->result().error().text, c.expect);
    }
    // The answer is acknowledged with the next message.
    h.Call("next");
    auto next = h.Written();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(wire::PeekId(next[0].body), kMsgsAck);
    EXPECT_EQ(next[0].seqNo % 2, 0);
  }
}

TEST(Engine, UpdatesGoToTheHandlerAndAreAcknowledged) {
  auto gz = LoadVectors("gzip.json")["cases"][0];
  Harness h;
  std::vector<std::string> updates;
  h.engine.SetUpdateHandler([&](BytesView body) { updates.push_back(Hex(body)); });
  CallPtr call = h.Call("request-body");
  auto sent = h.Written();
  ASSERT_EQ(sent.size(), 1u);
  // An update (updateShort of updateLoginToken), the same packed, and service messages and the
  // answer that are no updates.
  const Bytes update = Unhex("c1ded478" "91e64f56" "00000000");
  ASSERT_TRUE(h.Receive(update));
  ASSERT_TRUE(h.Receive(Unhex(gz["gzip_packed"])));
  ASSERT_TRUE(h.Receive(Service(kPong, {sent[0].msgId, 1}), 0));
  ASSERT_TRUE(h.Receive(RpcResult(sent[0].msgId, Unhex("b5757299"))));
  EXPECT_EQ(updates, (std::vector<std::string>{Hex(update), gz["unpacked"]}));
  EXPECT_TRUE(call->done());
  // Both updates (content-related) and the answer are acknowledged with the next message.
  h.Call("next");
  auto next = h.Written();
  ASSERT_EQ(next.size(), 2u);
  ASSERT_EQ(wire::PeekId(next[0].body), kMsgsAck);
  tl::Reader acks(BytesView(next[0].body).substr(4));
  (void)acks.UInt();
  auto count = acks.Int();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);
}

TEST(Engine, ResendsUnacknowledgedCallsThenGivesUp) {
  Harness h;
  CallPtr call = h.Call("body");
  std::vector<int64_t> ids = {h.Written()[0].msgId};
  for (int resend = 1; resend < 5; ++resend) {
    h.Advance(4999ms);
    ASSERT_TRUE(h.engine.Tick(h.now));
    EXPECT_TRUE(h.Written().empty());
    h.Advance(1ms);
    ASSERT_TRUE(h.engine.Tick(h.now));
    auto sent = h.Written();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "body");
    EXPECT_GT(sent[0].msgId, ids.back());  // a resend always has a new msg_id
    ids.push_back(sent[0].msgId);
  }
  h.Advance(5000ms);
  ASSERT_TRUE(h.engine.Tick(h.now));
  EXPECT_TRUE(h.Written().empty());
  ASSERT_TRUE(call->done());
  EXPECT_EQ(call->result().error().text, "retryUntilAck: retry limit reached after 5 attempts");

  // An acknowledged call waits for its answer without resending; an answer to an
  // earlier copy still counts.
  Harness a;
  CallPtr acked = a.Call("body");
  int64_t first = a.Written()[0].msgId;
  ASSERT_TRUE(a.Receive(Service(kMsgsAck, {}, {}) + [&] {
    Bytes v;
    wire::PutUInt(v, kVector);
    wire::PutInt(v, 1);
    wire::PutLong(v, first);
    return v;
  }(), 0));
  a.Advance(60000ms);
  ASSERT_TRUE(a.engine.Tick(a.now));
  for (const auto& m : a.Written()) EXPECT_NE(m.body, "body");
  ASSERT_TRUE(a.Receive(RpcResult(first, Unhex("b5757299"))));
  EXPECT_TRUE(acked->done());
}

// A call that earlier lost its connection names that cause when it gives up, by text only: a
// Telegram error behind it must not make the failure look like one (a move, a flood wait).
TEST(Engine, RetryLimitNamesTheLastCause) {
  Harness h;
  CallPtr call = h.Call("body");
  call->delivery.lastCause = Error("rpc error code 420: FLOOD_WAIT (30)",
                                   RpcErrorInfo{420, "FLOOD_WAIT_30", "FLOOD_WAIT", 30});
  for (int slot = 0; slot < 5; ++slot) {
    h.Advance(5000ms);
    ASSERT_TRUE(h.engine.Tick(h.now));
  }
  ASSERT_TRUE(call->done());
  EXPECT_EQ(call->result().error().text,
            "retryUntilAck: retry limit reached after 5 attempts: rpc error code 420: FLOOD_WAIT (30)");
  EXPECT_FALSE(call->result().error().rpc.has_value());
}

TEST(Engine, BadServerSaltAndTimeCorrectionsResendWithNewIds) {
  Harness h;
  CallPtr call = h.Call("body");
  auto first = h.Written()[0];
  EXPECT_EQ(first.salt, 5);
  ASSERT_TRUE(h.Receive(Service(kBadServerSalt, {first.msgId}, {first.seqNo, 48}) + [] {
    Bytes s;
    wire::PutLong(s, 0x1122334455667788LL);
    return s;
  }(), 0));
  auto resent = h.Written();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].body, "body");
  EXPECT_EQ(resent[0].salt, 0x1122334455667788LL);
  EXPECT_GT(resent[0].msgId, first.msgId);

  // Code 16: our clock is behind; the notification's own msg_id carries the server time.
  int64_t serverTime = kStart / 1'000'000'000 + 1000;
  ASSERT_TRUE(h.engine.Receive(
      h.Packet(Service(kBadMsgNotification, {resent[0].msgId}, {resent[0].seqNo, 16}), 0,
               (serverTime << 32) | 1),
      h.now));
  auto synced = h.Written();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].body, "body");
  EXPECT_EQ(synced[0].msgId >> 32, serverTime);

  // Notifications about messages we never sent change nothing; codes 32/33 end the session.
  ASSERT_TRUE(h.Receive(Service(kBadServerSalt, {12345}, {1, 48}) + Bytes(8, '\x09'), 0));
  EXPECT_EQ(h.engine.session().salt(), 0x1122334455667788LL);
  EXPECT_FALSE(h.Receive(Service(kBadMsgNotification, {synced[0].msgId}, {1, 32}), 0));
  EXPECT_FALSE(call->done());
}

// Calls sent together go out as one container. The server names a new session after the
// container's msg_id, which follows those of the calls inside: they are not older than the
// session. A session that begins after the container makes both go out again.
TEST(Engine, CallsSentTogetherShareAContainer) {
  Harness h;
  auto first = std::make_shared<Call>("one.", nullptr);
  auto second = std::make_shared<Call>("two.", nullptr);
  FirstAttempt(*first, h.now);
  FirstAttempt(*second, h.now);
  h.engine.SendTogether({first, second}, h.now);
  std::vector<Bytes> packets = h.engine.TakeOutgoing();
  ASSERT_EQ(packets.size(), 1u);
  auto plain = crypto::DecryptMessage(h.key, packets[0], 0);
  ASSERT_TRUE(plain.has_value());
  auto m = wire::DecodeInnerMessage(*plain);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(wire::PeekId(m->body), kMsgContainer);
  EXPECT_EQ(m->seqNo % 2, 0);
  auto inner = ParseContainer(m->body);
  ASSERT_TRUE(inner.has_value());
  ASSERT_EQ(inner->size(), 2u);
  EXPECT_EQ((*inner)[0].body, "one.");
  EXPECT_EQ((*inner)[1].body, "two.");
  EXPECT_EQ((*inner)[0].seqNo, 1);
  EXPECT_EQ((*inner)[1].seqNo, 3);

  ASSERT_TRUE(h.Receive(Service(kNewSessionCreated, {m->msgId, 9, 5})));
  EXPECT_TRUE(h.Written().empty());
  EXPECT_EQ(first->delivery.attempts, 1);

  ASSERT_TRUE(h.Receive(Service(kNewSessionCreated, {m->msgId + 4, 10, 5})));
  std::vector<std::string> resent;
  for (const auto& seen : h.Written()) {
    if (wire::PeekId(seen.body) != kMsgsAck) resent.push_back(seen.body);
  }
  EXPECT_EQ(resent, (std::vector<std::string>{"one.", "two."}));
  EXPECT_EQ(second->delivery.attempts, 2);
}

TEST(Engine, VectorContainerAnnouncesTheSessionAndIsAcknowledged) {
  auto v = LoadVectors("mtproto2_message.json");
  const auto& c = v["cases"][3];
  Bytes key = Unhex(v["auth_key"]);
  Harness h(key, wire::ReadLong(Unhex(c["session_id"]).data()), wire::ReadLong(Unhex(c["salt"]).data()));
  ASSERT_TRUE(h.engine.Receive(Unhex(c["packet"]), h.now));
  EXPECT_TRUE(h.engine.sessionAnnounced());
  EXPECT_EQ(h.engine.session().salt(), wire::ReadLong(Unhex(c["new_server_salt"]).data()));
  // A replay of the same packet changes nothing and is not acknowledged twice.
  ASSERT_TRUE(h.engine.Receive(Unhex(c["packet"]), h.now));
  h.Advance(h.timings.ackFlush);
  ASSERT_TRUE(h.engine.Tick(h.now));
  auto acks = h.Written();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(Hex(acks[0].body), c["expected_client_ack"]);
  EXPECT_EQ(acks[0].seqNo % 2, 0);
}

TEST(Engine, RejectsForeignPacketsAndPingsWhileIdle) {
  Harness h;
  Harness other(Bytes(256, 'K'), 78);
  EXPECT_FALSE(h.engine.Receive(other.Packet(Service(kPong, {1, 1}), 0), h.now));

  h.Advance(h.timings.ping);
  ASSERT_TRUE(h.engine.Tick(h.now));
  auto ping = h.Written();
  ASSERT_EQ(ping.size(), 1u);
  ASSERT_EQ(wire::PeekId(ping[0].body), kPingDelayDisconnect);
  int64_t pingId = wire::ReadLong(ping[0].body.data() + 4);
  ASSERT_TRUE(h.Receive(Service(kPong, {ping[0].msgId, pingId}), 0));
  h.Advance(h.timings.ping);
  ASSERT_TRUE(h.engine.Tick(h.now));  // answered: the next ping goes out
  ASSERT_EQ(h.Written().size(), 1u);
  h.Advance(h.timings.ping);
  Status dead = h.engine.Tick(h.now);  // unanswered: the connection is dead
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().text, "ping: no answer from the server");
}

// Server messages that pass the msg_key check but are malformed: each is refused or ignored,
// never trusted, and the engine keeps working.
TEST(Engine, SurvivesMalformedServerMessages) {
  auto gzip = [](Bytes payload) {
    tl::Writer w;
    w.UInt(kGzipPacked);
    w.String(payload);
    return w.Take();
  };
  Bytes hugeVector;
  wire::PutUInt(hugeVector, kMsgsAck);
  wire::PutUInt(hugeVector, kVector);
  wire::PutInt(hugeVector, 0x7fffffff);
  struct Case {
    const char* name;
    Bytes body;
    bool refused;  // the connection must close
  } cases[] = {
      {"empty body", Bytes(), true},
      {"gzip of nothing", gzip(Bytes()), true},
      {"gzip of garbage", gzip("not a gzip stream"), true},
      {"truncated bad_server_salt", Service(kBadServerSalt, {1}), true},
      {"truncated new_session_created", Service(kNewSessionCreated, {1}), true},
      {"msgs_ack with a huge count", hugeVector, true},
      {"container of garbage", Unhex("dcf8f17301000000"), true},
      {"short rpc_result", Service(kRpcResult, {}), false},
      {"rpc_result for nobody", RpcResult(424242, Unhex("b5757299")), false},
      {"unknown constructor", Unhex("01020304"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    CallPtr call = h.Call("body");
    int64_t id = h.Written()[0].msgId;
    Status s = h.Receive(c.body, 1);
    EXPECT_EQ(!s, c.refused) << (s ? "accepted" : s.error().text);
    EXPECT_FALSE(call->done());
    if (c.refused) continue;
    ASSERT_TRUE(h.Receive(RpcResult(id, Unhex("b5757299"))));
    EXPECT_TRUE(call->done());
  }
}

}  // namespace
}  // namespace qp::mtproto
