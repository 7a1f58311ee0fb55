// Hostile and malformed input: framing, plain and encrypted payloads, containers, and the TCP
// server staying usable afterwards. Also the files the server reads.
#include <gtest/gtest.h>

#include "common/hex.h"

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "server.h"
#include "test_client.h"
#include "transport.h"
#include "vectors.h"
#include "tl/names.h"

namespace qp::sandbox::testing {
namespace {

// Bad hexadecimal gives empty bytes here, so a broken vector shows up in the caller's comparison.
Bytes Hex(const std::string& h) { return HexDecode(h).value_or(Bytes{}); }

nlohmann::json Vectors(const char* file) { return qp::testing::LoadVectors(file); }

// The same 24 bytes must come out of each framing. The intermediate forms count bytes, and the
// padded one counts its three padding bytes too (27), which the codec must drop. The abridged
// forms count 4-byte words: 6 words are 24 bytes, in one byte or, after 0x7f, in three
// little-endian ones.
TEST(SandboxFraming, Modes) {
  Bytes payload = Bytes(8, '\x11') + Bytes(16, '\0');  // an encrypted-looking 24 bytes
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"intermediate", Bytes("\xee\xee\xee\xee", 4) + Le32(24) + payload},
      {"intermediate with quick ack bit", Bytes("\xee\xee\xee\xee", 4) + Le32(24 | 0x80000000u) + payload},
      {"padded intermediate", Bytes("\xdd\xdd\xdd\xdd", 4) + Le32(24 + 3) + payload + "xyz"},
      {"abridged", Bytes("\xef\x06", 2) + payload},
      {"abridged long form", Bytes("\xef\x7f\x06\x00\x00", 5) + payload},
  };
  for (const auto& tc : cases) {
    // Byte by byte, so every partial state is visited.
    FrameCodec codec;
    std::vector<Bytes> out;
    for (char c : tc.stream) ASSERT_TRUE(codec.Feed(BytesView(&c, 1), out).ok()) << tc.name;
    ASSERT_EQ(out.size(), 1u) << tc.name;
    EXPECT_EQ(out[0], payload) << tc.name;
  }
}

TEST(SandboxFraming, ObfuscatedMatchesVector) {
  auto v = Vectors("transport.json")["obfuscated_no_secret"];
  FrameCodec codec;
  std::vector<Bytes> out;
  ASSERT_TRUE(codec.Feed(Hex(v["header_sent"]) + Hex(v["first_packet_sent"]), out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(codec.obfuscated());
  // The vector's plain packets begin with four bytes of framing, which Feed strips and Frame adds
  // itself.
  EXPECT_EQ(out[0], Hex(v["first_packet_plain"]).substr(4));
  // The reply goes through the codec that read the header, because the keys of both directions
  // derive from that header.
  EXPECT_EQ(codec.Frame(Hex(v["server_reply_plain"]).substr(4)), Hex(v["server_reply_received"]));
}

TEST(SandboxFraming, RejectsHugeAndUnknown) {
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"huge intermediate length", Bytes("\xee\xee\xee\xee", 4) + Le32(0x7ffffff0)},
      {"huge abridged length", Bytes("\xef\x7f\xff\xff\xff", 5)},
      {"unknown framing", Bytes(64, '\x01')},
  };
  for (const auto& tc : cases) {
    FrameCodec codec;
    std::vector<Bytes> out;
    EXPECT_FALSE(codec.Feed(tc.stream, out).ok()) << tc.name;
  }
}

TEST(SandboxHostile, PayloadsNeverCrash) {
  TestEnv env;
  LocalClient logged(env, 2);
  ASSERT_TRUE(logged.client.Handshake().ok());
  // The id of a key the data centre really holds, so that the garbage behind it gets past the key
  // lookup.
  Bytes keyId = crypto::AuthKeyIdBytes(logged.client.authKey());
  // `close` tells whether the connection must end; an unknown key id is the one case that leaves
  // it open. After a known id come 16 bytes of msg_key, then the ciphertext: 64 bytes leave 48, a
  // multiple of the AES block, while 70 leave 54, which is not.
  struct Case {
    const char* name;
    Bytes payload;
    bool close;
  } cases[] = {
      {"empty", "", true},
      {"4 bytes", Le32(0xffffffff), true},
      {"plain header only", Bytes(8, '\0'), true},
      {"plain with lying length", Bytes(8, '\0') + Le64(4) + Le32(1000) + Le32(tl::ids::kReqPqMulti), true},
      {"random auth_key_id", Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + Bytes(64, 'x'), false},
      {"known key, garbage", keyId + Bytes(64, 'x'), true},
      {"known key, not 16-aligned", keyId + Bytes(70, 'x'), true},
      {"known key, header only", keyId, true},
  };
  for (const auto& tc : cases) {
    // A new pipe for each case, since most cases close theirs; the data centre behind them stays
    // the same.
    LocalPipe pipe(env.Dc(2));
    pipe.Send(tc.payload);
    EXPECT_EQ(pipe.closed(), tc.close) << tc.name;
  }
}

// These bodies are properly encrypted, so they reach the message parser. Each must get some answer
// and leave the connection open. They share one session, so a case also shows that the one before
// it did not break the session.
TEST(SandboxHostile, EncryptedBodies) {
  TestEnv env;
  LocalClient c(env, 2);
  ASSERT_TRUE(c.client.Handshake().ok());
  ASSERT_TRUE(c.client.Invoke(Wrapped(tl::Object(tl::names::kHelpGetConfig)), "Config").has_value());
  // Taken before the containers are sent, because MTProto wants inner messages to have lower ids
  // than their container.
  int64_t low = c.client.NextMsgId();
  // The counts and lengths promise far more than follows, such as 4000 bytes where 4 are present.
  // A vector count of 0x40000000 times 4 bytes is 2^32, which would wrap to 0 in 32-bit arithmetic
  // and slip past a naive size check.
  struct Case {
    const char* name;
    Bytes body;
    bool container;  // sent with even seqno
  } cases[] = {
      {"container with absurd count", Le32(kMsgContainer) + Le32(0x7fffffff), true},
      {"container with lying length", Le32(kMsgContainer) + Le32(1) + Le64(low) + Le32(1) + Le32(4000) + Le32(0), true},
      {"nested container", Le32(kMsgContainer) + Le32(1) + Le64(low) + Le32(0) + Le32(8) + Le32(kMsgContainer) + Le32(0), true},
      {"gzip of garbage", Le32(kGzipPacked) + Bytes("\x04" "abcd" "\0\0\0", 8), false},
      {"msgs_state_req with absurd count", Le32(tl::ids::kMsgsStateReq) + Le32(tl::ids::kVector) + Le32(0x10000000), false},
      {"request with absurd vector", Le32(tl::ids::kUsersGetUsers) + Le32(tl::ids::kVector) + Le32(0x40000000), false},
      {"deeply wrapped request", [] {
         Bytes b;
         // Forty wrappers go well past the nesting limit of DecodeFunction, which gives up before
         // it reaches help.getConfig.
         for (int i = 0; i < 40; ++i) b += Le32(tl::ids::kInvokeWithoutUpdates);
         return b + Le32(tl::ids::kHelpGetConfig);
       }(), false},
      {"short ping", Le32(tl::ids::kPing), false},
      {"gzip of a ping", GzipPacked(Le32(tl::ids::kPing) + Le64(1)), false},
      {"gzip inside gzip", GzipPacked(GzipPacked(Le32(tl::ids::kPing) + Le64(1))), false},
  };
  for (const auto& tc : cases) {
    // The flag marks content messages, whose seqno is odd in MTProto; containers are not content.
    c.client.Send(tc.body, !tc.container);
    auto r = c.client.Receive();
    // The streamed r.error() is evaluated only when the check fails, that is, when there is an
    // error to read.
    EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error().text;
    EXPECT_FALSE(c.pipe.closed()) << tc.name;
  }
}

// Random payloads (under a known key id, the plain-message prefix, or none) get nothing but a
// transport error, and the data centre still answers a valid request afterwards. The same bytes
// also go through the stream decoder, which must not crash on them.
TEST(SandboxHostile, RandomInput) {
  TestEnv env;
  LocalClient logged(env, 2);
  ASSERT_TRUE(logged.client.Handshake().ok());
  Bytes keyId = crypto::AuthKeyIdBytes(logged.client.authKey());
  // The fixed seed gives the same inputs on each run, so a failing input number can be reproduced.
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    size_t len = rng() % 300;
    Bytes b(len, '\0');
    for (auto& ch : b) ch = static_cast<char>(rng());
    // Inputs 0, 3, 6 and so on get the known key id, and 1, 4, 7 the plain prefix; the rest, and
    // those under 8 bytes, stay fully random.
    if (i % 3 == 0 && len >= 8) b.replace(0, 8, keyId);
    if (i % 3 == 1 && len >= 8) b.replace(0, 8, Bytes(8, '\0'));
    SCOPED_TRACE("input " + std::to_string(i) + ": " + HexEncode(b));
    LocalPipe pipe(env.Dc(2));
    pipe.Send(b);
    // Nothing but a -404 comes back. Under the known key the connection closes without an
    // answer; otherwise it closes, or (an unknown key id) gets one -404 and stays open.
    for (const auto& o : pipe.last().out) ASSERT_EQ(o.payload, wire::EncodeTransportError(-404));
    if (i % 3 == 0 && len >= 8) {
      ASSERT_TRUE(pipe.closed());
      ASSERT_TRUE(pipe.last().out.empty());
    } else {
      ASSERT_TRUE(pipe.closed() || pipe.last().out.size() == 1);
    }
    FrameCodec codec;
    std::vector<Bytes> out;
    (void)codec.Feed(b, out);
  }
  // Uses the connection opened before the loop, whose key id a third of the garbage claimed: its
  // key and session must have survived.
  ASSERT_TRUE(logged.client.Invoke(Wrapped(tl::Object(tl::names::kHelpGetConfig)), "Config").has_value());
}

TEST(SandboxTcp, ServesAfterGarbage) {
  TestEnv env;
  // Declared after env, so it is destroyed before the world and API it was given.
  DcServer server(2, *env.world, *env.api, TestEnv::Key());
  ASSERT_TRUE(server.Start().ok());
  {
    TcpPipe junk(server.port());
    junk.WriteRaw(Le32(0x7ffffff0) + Bytes(100, 'x'));
    EXPECT_TRUE(junk.PeerClosed());
  }
  {
    TcpPipe junk(server.port());
    // Well framed this time, but the plain message announces 1000 bytes and carries none. The
    // client must still receive the error before the connection closes.
    junk.Send(Bytes(8, '\0') + Le64(4) + Le32(1000));
    auto r = junk.Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, wire::EncodeTransportError(-404));
    EXPECT_TRUE(junk.PeerClosed());
  }
  TcpPipe pipe(server.port());
  ASSERT_TRUE(pipe.ok());
  MtClient client(pipe, 2, TestEnv::Key().pub);
  ASSERT_TRUE(client.Handshake().ok());
  auto config = client.Invoke(Wrapped(tl::Object(tl::names::kHelpGetConfig)), "Config");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ((*config->AsObject())->Int(tl::fields::kThisDc), 2);
  server.Stop();
}

TEST(SandboxTcp, RefusedConnectionsAreClosed) {
  TestEnv env;
  env.AddFault("refuse_connections");
  DcServer server(3, *env.world, *env.api, TestEnv::Key());
  ASSERT_TRUE(server.Start().ok());
  TcpPipe refused(server.port());
  // Waiting for the close makes sure the single refusal is spent before the second connection is
  // made.
  EXPECT_TRUE(refused.PeerClosed());
  TcpPipe next(server.port());
  MtClient client(next, 3, TestEnv::Key().pub);
  EXPECT_TRUE(client.Handshake().ok()) << "count 1: the next connection is served";
}

TEST(SandboxTcp, StopHangsUpConnectionsWaitingOnADelay) {
  TestEnv env;
  DcServer server(2, *env.world, *env.api, TestEnv::Key());
  ASSERT_TRUE(server.Start().ok());
  TcpPipe pipe(server.port());
  MtClient client(pipe, 2, TestEnv::Key().pub);
  ASSERT_TRUE(client.Handshake().ok());
  // Added after the handshake and limited to one method, so that nothing but the call below is
  // held up.
  FaultRule delay{.fault = "delay", .method = "help.getConfig", .ms = 600000};
  env.AddFault(delay);
  client.Send(tl::Encode(Wrapped(tl::Object(tl::names::kHelpGetConfig))).value());
  // An answer proves that the server has read the request; without this wait, Stop could run
  // before the delay had begun.
  auto ack = client.Receive();
  ASSERT_TRUE(ack.has_value()) << ack.error().text;
  server.Stop();  // must not wait for the ten-minute delay
  EXPECT_TRUE(pipe.PeerClosed());
}

TEST(SandboxRequests, WrappersArePeeled) {
  auto doc = Vectors("tl.json");
  for (const auto& c : doc["cases"]) {
    // The case is looked up by name, and a missing one ends in FAIL below, so a renamed vector
    // cannot pass unnoticed.
    if (c["name"] != "invokeWithLayer(200, initConnection(invokeWithoutUpdates(help.getConfig)))") continue;
    auto req = DecodeRequest(Hex(c["hex"]));
    ASSERT_TRUE(req.has_value()) << req.error().text;
    EXPECT_EQ(req->wrappers, (std::vector<std::string>{"invokeWithLayer", "initConnection", "invokeWithoutUpdates"}));
    EXPECT_EQ(req->layer, 200);
    EXPECT_EQ(req->method, "help.getConfig");
    ASSERT_TRUE(req->init);
    EXPECT_EQ(req->init->Int(tl::fields::kApiId), 123456);
    EXPECT_EQ(req->init->Str(tl::fields::kDeviceModel), "PC 64bit");
    return;
  }
  FAIL() << "vector not found";
}

// The JSON of most cases is well formed and breaks one rule. In the duplicate case, "1" and "+1"
// must count as the same phone number.
TEST(SandboxFiles, FixtureErrors) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"users not a list", R"({"users": 5})"},
      {"account without user", R"({"accounts": [{"phone": "1"}]})"},
      {"account with unknown user", R"({"accounts": [{"phone": "1", "user": 9}]})"},
      {"bad peer", R"({"users": [{"id": 1}], "accounts": [{"phone": "1", "user": 1, "dialogs": [{"peer": "group:1"}]}]})"},
      {"duplicate phone", R"({"users": [{"id": 1}], "accounts": [{"phone": "1", "user": 1}, {"phone": "+1", "user": 1}]})"},
      {"text_hex not hexadecimal", R"({"users": [{"id": 1}], "accounts": [{"phone": "1", "user": 1, "messages": [{"id": 1, "peer": "user:1", "text_hex": "0g"}]}]})"},
      {"folder without dialogs", R"({"users": [{"id": 1}], "accounts": [{"phone": "1", "user": 1, "dialogs": [{"folder": {"id": 1}}]}]})"},
      {"folder 0", R"({"users": [{"id": 1}], "accounts": [{"phone": "1", "user": 1, "dialogs": [{"folder": {"id": 0}}, {"peer": "user:1"}]}]})"},
  };
  for (const auto& tc : cases) EXPECT_FALSE(ParseFixture(tc.json).has_value()) << tc.name;
  // The real fixtures must load, which rules out a parser that passes the cases above by refusing
  // everything.
  EXPECT_TRUE(LoadFixture(QP_SANDBOX_FIXTURE).has_value());
  EXPECT_TRUE(LoadFixture(QP_SANDBOX_TOOLS_FIXTURE).has_value());
}

// The rules list must be present but may be empty. A huge history of 1000 messages is accepted and
// one of 1,000,001 refused.
TEST(SandboxFiles, FaultErrors) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  } cases[] = {
      {"empty rules", R"({"rules": []})", true},
      {"not modified", R"({"rules": [{"fault": "not_modified", "method": "messages.getDialogs"}]})", true},
      {"all parameters", R"({"rules": [{"fault": "rpc_error", "dc": 2, "method": "auth.sendCode", "count": 1, "code": 400, "message": "X"}]})", true},
      {"no rules", R"({})", false},
      {"unknown fault", R"({"rules": [{"fault": "explode"}]})", false},
      {"bad variant", R"({"rules": [{"fault": "bad_dh", "variant": "p"}]})", false},
      {"wrong type", R"({"rules": [{"fault": "delay", "ms": "soon"}]})", false},
      {"huge history", R"({"rules": [{"fault": "huge_history", "messages": 1000}]})", true},
      {"huge history beyond a million", R"({"rules": [{"fault": "huge_history", "messages": 1000001}]})", false},
      {"stall", R"({"rules": [{"fault": "stall", "method": "auth.sendCode", "count": 1}]})", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(Faults::Parse(tc.json).has_value(), tc.ok) << tc.name;
}

// The rule has two uses. The two mismatched Takes and the Peek must spend none of them, so two
// matching Takes succeed and the third fails.
TEST(SandboxFaults, RuleMatching) {
  Faults f;
  FaultRule r;
  r.fault = "rpc_error";
  r.dc = 2;
  r.method = "auth.sendCode";
  r.count = 2;
  f.Add(r);
  EXPECT_FALSE(f.Take("rpc_error", 1, "auth.sendCode")) << "other data centre";
  EXPECT_FALSE(f.Take("rpc_error", 2, "auth.signIn")) << "other method";
  EXPECT_TRUE(f.Peek("rpc_error", 2, "auth.sendCode"));
  EXPECT_TRUE(f.Take("rpc_error", 2, "auth.sendCode"));
  EXPECT_TRUE(f.Take("rpc_error", 2, "auth.sendCode"));
  EXPECT_FALSE(f.Take("rpc_error", 2, "auth.sendCode")) << "count used up";
}

}  // namespace
}  // namespace qp::sandbox::testing
