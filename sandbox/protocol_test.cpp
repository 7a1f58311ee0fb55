// Key exchange, encrypted sessions and service messages, driven by the test client.
#include <gtest/gtest.h>

#include "test_client.h"
#include "tl/names.h"

namespace qp::sandbox::testing {
namespace {

// Answered without a login, so tests that need just some request on a fresh key use it.
tl::Object GetConfig() { return tl::Object(tl::names::kHelpGetConfig); }

// Needs a logged-in key, unlike GetConfig, which makes it the probe for the login check.
tl::Object GetSelf() {
  tl::Object q(tl::names::kUsersGetUsers);
  q.Set(tl::fields::kId, tl::Value(tl::Vector{tl::Value(tl::Object(tl::names::kInputUserSelf))}));
  return q;
}

bool Has(const std::vector<Message>& msgs, uint32_t id) {
  for (const auto& m : msgs)
    if (m.id() == id) return true;
  return false;
}

TEST(SandboxHandshake, NewKeyThenConfigWithNewSession) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  // Both sides derive the key on their own; finding it by its id and comparing its bytes and salt
  // shows that they agree.
  auto key = env.world->FindKey(2, crypto::AuthKeyId(c.client.authKey()));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->authKey, c.client.authKey());
  EXPECT_EQ(key->salt, c.client.salt());
  EXPECT_FALSE(env.world->FindKey(3, key->authKeyId).has_value()) << "keys are per data centre";

  auto config = c.client.Invoke(Wrapped(GetConfig()), "Config");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  const tl::Object& cfg = **config->AsObject();
  EXPECT_EQ(cfg.Int(tl::fields::kThisDc), 2);
  // The options are in data centre order, so index 3 is data centre 4 with port 40004.
  ASSERT_EQ(cfg.Vec(tl::fields::kDcOptions).size(), 5u);
  const tl::Object& opt = **cfg.Vec(tl::fields::kDcOptions)[3].AsObject();
  EXPECT_EQ(opt.Int(tl::fields::kId), 4);
  EXPECT_EQ(opt.Int(tl::fields::kPort), 40004);
  EXPECT_EQ(opt.Str(tl::fields::kIpAddress), "127.0.0.1");
  EXPECT_TRUE(Has(c.client.seen(), kNewSessionCreated));
  for (const auto& m : c.client.seen()) {
    // The low two bits of a server msg_id are 1 for an answer to a client message and 3 for a
    // message the server sends unasked. An odd seqNo marks a message that must be acknowledged.
    EXPECT_EQ(m.msgId & 3, m.id() == kRpcResult ? 1 : 3) << std::hex << m.id();
    EXPECT_EQ(m.seqNo & 1, 1) << "rpc_result and new_session_created are content-related";
  }
  // The same session gets no second announcement.
  c.client.seen().clear();
  ASSERT_TRUE(c.client.Invoke(GetConfig(), "Config").has_value());
  EXPECT_FALSE(Has(c.client.seen(), kNewSessionCreated));
}

// The fault makes the server ask for one more round of the key exchange. The client must finish it
// within the same handshake, and the key it ends with must be the one the server stored.
TEST(SandboxHandshake, RetryUsesRetryId) {
  TestEnv env;
  env.AddFault("dh_retry");
  LocalClient c(env, 1);
  int retries = 0;
  ASSERT_TRUE(c.client.Handshake(&retries).ok());
  EXPECT_EQ(retries, 1);
  EXPECT_TRUE(env.world->FindKey(1, crypto::AuthKeyId(c.client.authKey())).has_value());
}

// Each variant gets its own world and connection, so one failed exchange can't affect the next.
// The failure must come from the client, which has to refuse the parameters it is sent.
TEST(SandboxHandshake, BadDhVariantsFailClientChecks) {
  for (const char* variant : {"prime", "g", "g_a"}) {
    TestEnv env;
    FaultRule r;
    r.fault = "bad_dh";
    r.variant = variant;
    env.AddFault(r);
    LocalClient c(env, 2);
    Status st = c.client.Handshake();
    EXPECT_FALSE(st.ok()) << variant;
  }
}

// The request is the constructor plus a 16-byte nonce, sent twice unchanged. Comparing the whole
// answers shows that the second one was not made afresh with new random values.
TEST(SandboxHandshake, RepeatedRequestGetsTheSameAnswer) {
  TestEnv env;
  LocalClient c(env, 2);
  Bytes req = Le32(tl::ids::kReqPqMulti) + crypto::RandomBytes(16);
  c.client.SendPlain(req);
  auto first = c.client.ReceivePlain();
  c.client.SendPlain(req);
  auto second = c.client.ReceivePlain();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(c.client.Handshake().ok()) << "a new nonce starts a new exchange";
}

// The first body has 8 of the 16 nonce bytes, and the next two are later steps of an exchange that
// was never begun. Every case needs a new connection because the error closes it.
TEST(SandboxHandshake, MalformedQueriesGetMinus404AndClose) {
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"short req_pq_multi", Le32(tl::ids::kReqPqMulti) + Bytes(8, 'x')},
      {"req_DH_params first", Le32(tl::ids::kReqDHParams) + Bytes(200, 'x')},
      {"set_client_DH_params first", Le32(tl::ids::kSetClientDHParams) + Bytes(64, 'x')},
      {"unknown constructor", Le32(0x12345678) + Bytes(16, 'x')},
  };
  for (const auto& tc : cases) {
    TestEnv env;
    LocalClient c(env, 2);
    c.client.SendPlain(tc.body);
    auto answer = c.client.ReceivePlain();
    ASSERT_FALSE(answer.has_value()) << tc.name;
    EXPECT_EQ(answer.error().text, "transport error -404") << tc.name;
    EXPECT_TRUE(c.pipe.closed()) << tc.name;
  }
}

TEST(SandboxSession, UnknownKeyGetsMinus404AndConnectionStays) {
  TestEnv env;
  LocalClient c(env, 2);
  // A random key that the world has never stored. The error code is the same as for a malformed
  // plain query, but here the connection has to stay usable for a new key exchange.
  c.client.UseKey(crypto::RandomBytes(256), 1);
  c.client.Send(tl::Encode(GetConfig()).value());
  auto r = c.client.Receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "transport error -404");
  EXPECT_FALSE(c.pipe.closed());
  EXPECT_TRUE(c.client.Handshake().ok()) << "a new key can be made on the same connection";
}

TEST(SandboxSession, WrongSaltGetsCurrentSalt) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  int64_t good = c.client.salt();
  // One off is enough, since the salt must match exactly.
  c.client.set_salt(good + 1);
  int64_t id = c.client.Send(tl::Encode(GetConfig()).value());
  auto msgs = c.client.Receive();
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 1u);
  const Message& m = (*msgs)[0];
  // After the 4-byte constructor come the refused msg_id at 4, its seqno at 12, the error code at
  // 16 and the right salt at 20. Code 48 means a wrong server salt.
  ASSERT_EQ(m.id(), kBadServerSalt);
  EXPECT_EQ(ReadLe64(m.body, 4), id);
  EXPECT_EQ(ReadLe32(m.body, 16), 48u);
  EXPECT_EQ(ReadLe64(m.body, 20), good);
  EXPECT_EQ(m.msgId & 3, 1);
}

TEST(SandboxSession, BadMsgIds) {
  struct Case {
    const char* name;
    int64_t shift;   // seconds added to the clock
    int64_t lowBits; // added to the msg_id
    int32_t code;
  } cases[] = {
      {"not divisible by 4", 0, 1, 18},
      {"too old", -400, 0, 16},
      {"too new", 60, 0, 17},
  };
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  for (const auto& tc : cases) {
    // A msg_id carries the Unix time in its upper half, so shifting the clock by -400 or 60
    // seconds moves it out of the accepted range. NextMsgId gives multiples of 4, so adding 1
    // breaks only the divisibility.
    int64_t id = c.client.NextMsgId(tc.shift) + tc.lowBits;
    c.client.Send(tl::Encode(GetConfig()).value(), true, id);
    auto msgs = c.client.Receive();
    ASSERT_TRUE(msgs.has_value()) << tc.name;
    // The notification is taken from the end, as other service messages may come before it in the
    // packet.
    const Message& m = msgs->back();
    ASSERT_EQ(m.id(), kBadMsgNotification) << tc.name;
    EXPECT_EQ(ReadLe64(m.body, 4), id) << tc.name;
    EXPECT_EQ(static_cast<int32_t>(ReadLe32(m.body, 16)), tc.code) << tc.name;
    // A fresh session keeps the odd ids of one case from counting against the next.
    c.client.NewSession();
  }
}

TEST(SandboxSession, SeqnoParity) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  Bytes request = tl::Encode(GetConfig()).value();
  // Sends a request, which is content-related and needs an odd seqno, with an even one. Code 35
  // reports exactly that.
  c.client.Send(request, /*content=*/false);
  auto msgs = c.client.Receive();
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->back().id(), kBadMsgNotification);
  EXPECT_EQ(ReadLe32(msgs->back().body, 16), 35u);
}

TEST(SandboxSession, PingContainerAndDuplicate) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  // A container with a ping and a request: both answered in one packet.
  Bytes ping = Le32(tl::ids::kPing) + Le64(777);
  Bytes request = tl::Encode(GetConfig()).value();
  int64_t pingId = c.client.NextMsgId(), reqId = c.client.NextMsgId();
  // A container is its constructor and a count, then msg_id, seqno, length and body for each
  // message. The ping and the request are content-related and take the odd seqnos 1 and 3; the
  // container is not and takes 4, twice the number of such messages before it.
  Bytes container = Le32(kMsgContainer) + Le32(2) + Le64(pingId) + Le32(1) + Le32(ping.size()) + ping +
                    Le64(reqId) + Le32(3) + Le32(request.size()) + request;
  // The container's own msg_id is drawn last, so it is higher than those of the messages inside.
  c.client.SendRawMessage(c.client.NextMsgId(), 4, container);
  auto msgs = c.client.Receive();
  ASSERT_TRUE(msgs.has_value());
  bool pong = false, result = false;
  for (const auto& m : *msgs) {
    // A pong names the ping's msg_id at 4 and repeats the ping's own number at 12, so both are
    // checked against what was sent.
    if (m.id() == kPong) pong = ReadLe64(m.body, 4) == pingId && ReadLe64(m.body, 12) == 777;
    if (m.id() == kRpcResult) result = ReadLe64(m.body, 4) == reqId;
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(result);
  // The same msg_id again: the cached answer comes back.
  c.client.SendRawMessage(reqId, 3, request);
  auto again = c.client.Receive();
  ASSERT_TRUE(again.has_value());
  // Exactly one message: the stored answer, for the same request id.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(ReadLe64((*again)[0].body, 4), reqId);
}

TEST(SandboxSession, PingDelayDisconnectSetsDeadline) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  c.client.Send(Le32(tl::ids::kPingDelayDisconnect) + Le64(5) + Le32(75));
  auto msgs = c.client.Receive();
  ASSERT_TRUE(msgs.has_value());
  EXPECT_EQ(msgs->back().id(), kPong);
  // The deadline is handed to the connection as a value, 75 seconds as 75000 ms, so the test
  // checks it without waiting.
  ASSERT_TRUE(c.pipe.last().disconnectInMs.has_value());
  EXPECT_EQ(*c.pipe.last().disconnectInMs, 75000);
}

TEST(SandboxSession, LargeAnswerIsGzipped) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  // Binds the user directly in the world, which saves the login that messages.getDialogs needs.
  env.world->BindUser(2, crypto::AuthKeyId(c.client.authKey()), 1001);
  tl::Object q(tl::names::kMessagesGetDialogs);
  q.Set(tl::fields::kOffsetPeer, tl::Value(tl::Object(tl::names::kInputPeerEmpty)));
  auto r = c.client.Invoke(q, "messages.Dialogs");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  bool packed = false;
  for (const auto& m : c.client.seen())
    if (m.id() == kRpcResult) packed = ReadLe32(m.body, 12) == kGzipPacked;
  EXPECT_TRUE(packed);
  EXPECT_EQ((*r->AsObject())->Vec(tl::fields::kDialogs).size(), 8u);
}

// The truncated case holds a string of length 3 and then ends, so the later arguments are missing.
// Its literal is split in two because the hex escape would otherwise swallow the digits after it.
// Both cases share one session, so an undecodable request must not end it.
TEST(SandboxSession, UndecodableRequests) {
  struct Case {
    const char* name;
    Bytes body;
    const char* error;
  } cases[] = {
      {"unknown constructor", Le32(0x0badf00d) + Le32(0), "INPUT_METHOD_INVALID"},
      {"truncated arguments", Le32(tl::ids::kAuthSendCode) + Bytes("\x03" "123", 4), "INPUT_FETCH_ERROR"},
  };
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  for (const auto& tc : cases) {
    auto r = c.client.InvokeRaw(tc.body, "Object");
    ASSERT_FALSE(r.has_value()) << tc.name;
    ASSERT_TRUE(r.error().rpc.has_value()) << r.error().text;
    EXPECT_EQ(r.error().rpc->message, tc.error) << tc.name;
  }
}

// The key is valid but bound to no user, so the refusal is an RPC error inside the session and not
// a transport error.
TEST(SandboxSession, LoginRequiredOutsideWhitelist) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  auto r = c.client.Invoke(Wrapped(GetSelf()), "Vector<User>");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().rpc.has_value());
  EXPECT_EQ(r.error().rpc->code, 401);
  EXPECT_EQ(r.error().rpc->message, "AUTH_KEY_UNREGISTERED");
}

TEST(SandboxFaults, RpcLevel) {
  struct Case {
    const char* name;
    FaultRule rule;
    int32_t code;
    const char* message;
  } cases[] = {
      {"rpc_error", {.fault = "rpc_error", .method = "help.getConfig", .count = 1, .code = 500, .message = "BOOM"}, 500, "BOOM"},
      {"flood_wait", {.fault = "flood_wait", .method = "help.getConfig", .count = 1, .seconds = 7}, 420, "FLOOD_WAIT_7"},
  };
  // With count 1 the rule is used up by the first call, so the second must succeed. For flood_wait
  // the message is built from the seconds, 7 giving FLOOD_WAIT_7.
  for (const auto& tc : cases) {
    TestEnv env;
    env.AddFault(tc.rule);
    LocalClient c(env, 2);
    ASSERT_TRUE(c.client.Handshake().ok());
    auto r = c.client.Invoke(Wrapped(GetConfig()), "Config");
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().rpc->code, tc.code) << tc.name;
    EXPECT_EQ(r.error().rpc->message, tc.message) << tc.name;
    EXPECT_TRUE(c.client.Invoke(GetConfig(), "Config").has_value()) << tc.name << ": count 1";
  }
}

TEST(SandboxFaults, DelayAcksAtOnceAndAnswersLater) {
  TestEnv env;
  FaultRule r{.fault = "delay", .method = "help.getConfig", .count = 1, .ms = 250};
  env.AddFault(r);
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  int64_t id = c.client.Send(tl::Encode(Wrapped(GetConfig())).value());
  // One request yields two separate packets, the acknowledgement with no delay and the result with
  // 250 ms. The delays are plain numbers on the packets, and the two Receive calls below take them
  // in that order.
  ASSERT_EQ(c.pipe.last().out.size(), 2u);
  EXPECT_EQ(c.pipe.last().out[0].delayMs, 0);
  EXPECT_EQ(c.pipe.last().out[1].delayMs, 250);
  auto first = c.client.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(Has(*first, kMsgsAck));
  EXPECT_FALSE(Has(*first, kRpcResult));
  auto second = c.client.Receive();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->back().id(), kRpcResult);
  EXPECT_EQ(ReadLe64(second->back().body, 4), id);
}

// The faults differ in what survives them: the connection, the key, both or only one. Only
// unknown_key makes the world forget the key.
TEST(SandboxFaults, ConnectionLevel) {
  struct Case {
    const char* name;
    FaultRule rule;
    const char* error;   // what the client's next receive gives
    bool closed;
    bool keyKept;
  } cases[] = {
      {"no_ack", {.fault = "no_ack", .method = "help.getConfig", .count = 1}, "no answer", false, true},
      {"drop_connection", {.fault = "drop_connection", .count = 1, .after = 2}, "no answer", true, true},
      {"unknown_key", {.fault = "unknown_key", .count = 1}, "transport error -404", false, false},
      {"transport_error", {.fault = "transport_error", .count = 1, .code = -429}, "transport error -429", true, true},
      {"wrong_msg_key", {.fault = "wrong_msg_key", .count = 1}, "decrypt", false, true},
  };
  for (const auto& tc : cases) {
    TestEnv env;
    LocalClient c(env, 2);
    ASSERT_TRUE(c.client.Handshake().ok());
    // Completes one call before the fault is added. The single firing is then not spent on the key
    // exchange, and the new-session announcement is already out of the way of the next Receive.
    ASSERT_TRUE(c.client.Invoke(Wrapped(GetConfig()), "Config").has_value());
    env.AddFault(tc.rule);
    c.client.Send(tl::Encode(GetConfig()).value());
    auto r = c.client.Receive();
    ASSERT_FALSE(r.has_value()) << tc.name;
    // Matches only the start of the text, so the decrypt case may carry more detail after that
    // word.
    EXPECT_EQ(r.error().text.rfind(tc.error, 0), 0u) << tc.name << ": " << r.error().text;
    EXPECT_EQ(c.pipe.closed(), tc.closed) << tc.name;
    EXPECT_EQ(env.world->FindKey(2, crypto::AuthKeyId(c.client.authKey())).has_value(), tc.keyKept) << tc.name;
  }
}

// The client's salt was right when it sent the request; the fault replaces it. The request is not
// answered, so the client must adopt the salt from offset 20 and ask again.
TEST(SandboxFaults, BadServerSaltRotatesSalt) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  env.AddFault("bad_server_salt");
  int64_t old = c.client.salt();
  c.client.Send(tl::Encode(GetConfig()).value());
  auto msgs = c.client.Receive();
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->back().id(), kBadServerSalt);
  int64_t fresh = ReadLe64(msgs->back().body, 20);
  EXPECT_NE(fresh, old);
  c.client.set_salt(fresh);
  EXPECT_TRUE(c.client.Invoke(GetConfig(), "Config").has_value());
}

TEST(SandboxFaults, EveryFiresOnEveryNthMatchWithinItsCount) {
  auto faults = Faults::Parse(R"({"rules":[{"fault":"bad_server_salt","every":3,"count":2}]})");
  ASSERT_TRUE(faults.has_value()) << faults.error().text;
  std::string fired;
  // The rule fires on the 3rd and 6th match. The 9th would be next, but the count of 2 is used up,
  // so it passes.
  for (int i = 0; i < 9; ++i) fired += faults->Take("bad_server_salt", 2) ? 'x' : '.';
  EXPECT_EQ(fired, "..x..x...");
  // An interval of 0 is refused when the rules are parsed.
  EXPECT_FALSE(Faults::Parse(R"({"rules":[{"fault":"delay","every":0}]})").has_value());
}

}  // namespace
}  // namespace qp::sandbox::testing
