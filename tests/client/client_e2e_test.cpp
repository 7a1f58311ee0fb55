// The Telegram client end to end: one TelegramClient in this process against the sandbox data
// centre, checked through its answers, the session file it writes and the sandbox request log.
#include <gtest/gtest.h>

#include "common/hex.h"

#include <fstream>
#include <iostream>
#include <memory>

#include "crypto/crypto.h"
#include "json/base64.h"
#include "mtproto/link.h"
#include "telegram/connection/dc_options.h"
#include "telegram/connection/first_request.h"
#include "sandbox_process.h"
#include "telegram/connection/client.h"

namespace qp::telegram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qp::testing::SandboxOptions;
using qp::testing::SandboxProcess;

constexpr const char* kAda = "15550001001";    // DC 2
constexpr const char* kGrace = "15550001002";  // DC 4


SandboxOptions With(std::string rules, std::vector<std::string> preauth = {}) {
  SandboxOptions o;
  if (!rules.empty()) o.faults = R"({"rules":)" + rules + "}";
  o.preauth = std::move(preauth);
  return o;
}

struct RunResult {
  Status status;
  std::string firstName;  // of FetchSelf's user
};

class ClientE2E : public ::testing::Test {
 protected:
  void Start(SandboxOptions options = {}) {
    options.fixture = QP_SANDBOX_FIXTURE;
    sandbox_ = std::make_unique<SandboxProcess>(QP_BIN_DIR, options);
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->error();
    sandbox_->ExportSeams();
  }
  std::string Session(const std::string& name = "session.json") { return sandbox_->Path(name); }

  // One run whose callback fetches the own user (or does `work` instead).
  RunResult Run(const std::string& session, const ClientTimings& timings = {},
                std::optional<std::chrono::milliseconds> ready = 60000ms,
                std::function<Status(TelegramClient&, const Context&)> work = {},
                bool atOnce = false) {
    TelegramClient client(1, "hash", session);
    client.SetSessionStart(SessionStart::kMayCreate);  // as the login: a first run makes a key
    client.SetTimings(timings);
    client.SetReadyTimeout(ready);
    if (atOnce) client.StartCallbackAtOnce();
    RunResult r;
    r.status = client.RunWith([&](const Context& ctx) -> Status {
      if (work) return work(client, ctx);
      auto self = client.FetchSelf(ctx);
      QP_TRY(self, "failed to get self info");
      r.firstName = (*self)->Str("first_name");
      return Status::Ok();
    });
    return r;
  }

  std::vector<json> Events(const std::string& event, const std::string& method = "") {
    std::vector<json> out;
    for (const json& e : sandbox_->Log()) {
      if (e.value("event", "") == event && (method.empty() || e.value("method", "") == method)) {
        out.push_back(e);
      }
    }
    return out;
  }

  // The requests the sandbox logged, checked to be `methods` in order; when `together`, the
  // first two share the connection's first packet, else a fault was logged.
  std::vector<json> ExpectRequests(const std::vector<std::string>& methods, bool together) {
    std::vector<json> requests = Events("request");
    std::vector<std::string> logged;
    for (const json& r : requests) logged.push_back(r.value("method", ""));
    EXPECT_EQ(logged, methods);
    if (requests.size() < 2) {
      ADD_FAILURE() << "fewer than two requests logged";
    } else if (together) {
      EXPECT_EQ(requests[0]["packet"], 1);
      EXPECT_EQ(requests[1]["packet"], 1);
    } else {
      EXPECT_FALSE(Events("fault").empty());
    }
    return requests;
  }

  json SessionFile(const std::string& path) {
    return json::parse(qp::testing::ReadFile(path), nullptr, false);
  }
  // The session file's key id in the request log's spelling.
  std::string KeyIdOf(const std::string& path) {
    auto id = qp::json::Base64Decode(SessionFile(path)["Data"]["AuthKeyID"].get<std::string>());
    return id ? qp::HexEncode(*id) : "";
  }

  std::unique_ptr<SandboxProcess> sandbox_;
};

std::string Text(const Status& s) { return s ? "ok" : s.error().text; }

TEST_F(ClientE2E, FirstRunNegotiatesAKeyAndTheSecondReusesIt) {
  Start();
  // A login writes the file only when it succeeds: this one takes the 401 as its outcome.
  std::string selfError;
  auto fetchSelf = [&](TelegramClient& client, const Context& ctx) -> Status {
    auto self = client.FetchSelf(ctx);
    selfError = self ? "ok" : self.error().text;
    return Status::Ok();
  };
  RunResult first = Run(Session(), {}, 60000ms, fetchSelf);
  EXPECT_EQ(Text(first.status), "ok");
  // The new key is not logged in: the first request that needs a login fails with 401.
  EXPECT_EQ(selfError, "rpcDoRequest: rpc error code 401: AUTH_KEY_UNREGISTERED");
  json file = SessionFile(Session());
  EXPECT_EQ(file["Version"], 1);
  EXPECT_EQ(file["Data"]["DC"], 2);
  EXPECT_EQ(file["Data"]["Config"]["ThisDC"], 2);
  EXPECT_EQ(file["Data"]["AuthKey"].get<std::string>().size(), 344u);
  auto exchanges = Events("key_exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["dc"], 2);
  EXPECT_EQ(exchanges[0]["auth_key_id"], KeyIdOf(Session()));

  // The connection's first request and the settings it reports.
  auto init = Events("request", "help.getConfig");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["wrappers"], json::parse(R"(["invokeWithoutUpdates","invokeWithLayer",
      "invokeWithoutUpdates","initConnection","invokeWithoutUpdates"])"));
  EXPECT_EQ(init[0]["layer"], 200);
  const json& settings = init[0]["init"];
  EXPECT_EQ(settings["api_id"], 1);
  EXPECT_EQ(settings["device_model"], std::string("gcc ") + __VERSION__);
  EXPECT_EQ(settings["system_version"], "linux");
  EXPECT_EQ(settings["app_version"], "1.0.0");
  EXPECT_EQ(settings["system_lang_code"], "en");
  EXPECT_EQ(settings["lang_pack"], "");
  EXPECT_EQ(settings["lang_code"], "en");
  auto self = Events("request", "users.getUsers");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0]["wrappers"], json::parse(R"(["invokeWithoutUpdates"])"));

  selfError.clear();
  RunResult second = Run(Session(), {}, 60000ms, fetchSelf);
  EXPECT_EQ(Text(second.status), Text(first.status));
  EXPECT_EQ(selfError, "rpcDoRequest: rpc error code 401: AUTH_KEY_UNREGISTERED");
  EXPECT_EQ(Events("key_exchange").size(), 1u);
  auto requests = Events("request", "help.getConfig");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["auth_key_id"], exchanges[0]["auth_key_id"]);
  EXPECT_NE(requests[1]["session_id"], requests[0]["session_id"]);
}

TEST_F(ClientE2E, StoredSessionsConnectStraightToTheirDataCentre) {
  Start(With("", {std::string(kAda) + ":ada.json", std::string(kGrace) + ":grace.json"}));
  struct Case {
    const char* file;
    int dc;
    const char* name;
  } cases[] = {{"ada.json", 2, "Ada"}, {"grace.json", 4, "Grace"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    size_t before = Events("connect").size();
    std::string keyId = KeyIdOf(Session(c.file));
    RunResult r = Run(Session(c.file));
    EXPECT_EQ(Text(r.status), "ok");
    EXPECT_EQ(r.firstName, c.name);
    auto connects = Events("connect");
    ASSERT_EQ(connects.size(), before + 1);
    EXPECT_EQ(connects.back()["dc"], c.dc);
    // Saved again with the same key and the server's config.
    EXPECT_EQ(KeyIdOf(Session(c.file)), keyId);
    EXPECT_EQ(SessionFile(Session(c.file))["Data"]["DC"], c.dc);
  }
  EXPECT_TRUE(Events("key_exchange").empty());
}

TEST_F(ClientE2E, PhoneMigrateMovesHomeWithANewKey) {
  Start();
  auto sendCode = [](TelegramClient& client, const Context& ctx) -> Status {
    tl::Object req("auth.sendCode");
    req.Set("phone_number", kGrace).Set("api_id", 1).Set("api_hash", "hash")
        .Set("settings", tl::Object("codeSettings"));
    auto sent = client.Invoke(ctx, req);
    QP_TRY(sent);
    const tl::ObjectPtr* obj = sent->AsObject();
    if (!obj || (*obj)->Name() != "auth.sentCode") return Error("unexpected answer");
    return Status::Ok();
  };
  RunResult r = Run(Session(), {}, 60000ms, sendCode);
  EXPECT_EQ(Text(r.status), "ok");
  auto sends = Events("request", "auth.sendCode");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["dc"], 2);
  EXPECT_EQ(sends[1]["dc"], 4);
  auto exchanges = Events("key_exchange");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1]["dc"], 4);
  json file = SessionFile(Session());
  EXPECT_EQ(file["Data"]["DC"], 4);
  EXPECT_EQ(KeyIdOf(Session()), exchanges[1]["auth_key_id"]);
  EXPECT_EQ(sends[1]["auth_key_id"], exchanges[1]["auth_key_id"]);
}

// A login (the only client that may make keys) whose stored key the data centre does not know
// makes a new key; the login then fails, and the file keeps the key it had.
TEST_F(ClientE2E, UnknownStoredKeyIsReplacedByANewOne) {
  struct Case {
    const char* name;
    const char* rules;
    size_t connects;
  } cases[] = {
      // The server forgets the key and keeps the connection: the new key is made on it.
      {"forgotten key", R"([{"fault":"unknown_key","count":1}])", 1},
      // -404 as the last packet before the server closes: still seen.
      {"-404 then close", R"([{"fault":"transport_error","code":-404,"count":1}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(With(c.rules, {std::string(kAda) + ":s.json"}));
    std::string oldKey = KeyIdOf(Session("s.json"));
    RunResult r = Run(Session("s.json"));
    // The new key is not logged in.
    EXPECT_EQ(Text(r.status),
              "callback: failed to get self info: rpcDoRequest: rpc error code 401: AUTH_KEY_UNREGISTERED");
    auto exchanges = Events("key_exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_NE(exchanges[0]["auth_key_id"], oldKey);
    EXPECT_EQ(KeyIdOf(Session("s.json")), oldKey);
    EXPECT_EQ(Events("connect").size(), c.connects);
    sandbox_.reset();
  }
}

// Faults the client rides out: the run still succeeds.
TEST_F(ClientE2E, RecoversFromTransientFaults) {
  struct Case {
    const char* name;
    const char* rules;
    const char* method;     // whose request count is checked
    size_t requests;        // how many times it reached the server
    size_t connects;
  } cases[] = {
      // The sandbox logs only requests it answers, so a refused copy is not counted.
      {"bad server salt", R"([{"fault":"bad_server_salt","count":1,"method":"users.getUsers"}])",
       "users.getUsers", 1, 1},
      {"dropped connection", R"([{"fault":"drop_connection","after":2,"count":1}])", "help.getConfig", 2, 2},
      {"delayed answer", R"([{"fault":"delay","ms":300,"method":"users.getUsers"}])", "users.getUsers", 1, 1},
      {"flood wait on connect", R"([{"fault":"flood_wait","seconds":30,"count":2,"method":"help.getConfig"}])",
       "help.getConfig", 3, 1},
      {"corrupted msg_key", R"([{"fault":"wrong_msg_key","count":1}])", "help.getConfig", 2, 2},
      {"transport flood", R"([{"fault":"transport_error","code":-429,"count":1}])", "help.getConfig", 1, 2},
      {"file migrate", R"([{"fault":"rpc_error","code":303,"message":"FILE_MIGRATE_4","count":1,"dc":2,
        "method":"users.getUsers"}])", "users.getUsers", 2, 2},
      {"move to the home DC", R"([{"fault":"rpc_error","code":303,"message":"USER_MIGRATE_2","count":1,
        "method":"users.getUsers"}])", "users.getUsers", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(With(c.rules, {std::string(kAda) + ":s.json"}));
    RunResult r = Run(Session("s.json"));
    EXPECT_EQ(Text(r.status), "ok");
    EXPECT_EQ(r.firstName, "Ada");
    EXPECT_FALSE(Events("fault").empty());
    EXPECT_EQ(Events("request", c.method).size(), c.requests);
    EXPECT_EQ(Events("connect").size(), c.connects);
    EXPECT_TRUE(Events("key_exchange").empty() == (std::string(c.name) != "file migrate"));
    if (HasFailure()) {
      for (const json& e : sandbox_->Log()) std::cerr << e.dump() << "\n";
    }
    sandbox_.reset();
  }
}

// Faults that end the run, with the texts the user sees. Only the cases about resending use
// a short resend interval; the others use one that no test outlives, so that a slow answer is
// never sent twice and every count below holds however loaded the machine is.
TEST_F(ClientE2E, FailsWithClearErrors) {
  ClientTimings quick;
  quick.resend = 100ms;
  quick.migrate = 1000ms;
  ClientTimings once = quick;
  once.resend = 1h;
  struct Case {
    const char* name;
    const char* rules;
    std::string error;  // the whole text, or its start when `prefix`
    const char* method;
    size_t requests;
    const ClientTimings& timings;
    bool prefix = false;
  } cases[] = {
      {"never acknowledged", R"([{"fault":"no_ack","method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts",
       "users.getUsers", 5, quick},
      // A request whose every connection breaks: the final error names the last cause. Each
      // new connection sends it once more, the sixth gives up.
      {"transport error on every send", R"([{"fault":"transport_error","code":-429,"method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts: "
       "transport error -429",
       "help.getConfig", 6, once},
      {"oversized packet length", R"([{"fault":"oversized_packet","method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts: "
       "transport: invalid packet length 67108864",
       "help.getConfig", 6, once},
      {"garbage from the server", R"([{"fault":"garbage","method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts: "
       "message rejected: invalid encrypted message",
       "help.getConfig", 6, once},
      {"close after the acknowledgement", R"([{"fault":"ack_and_close","method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts: "
       "read tcp 127.0.0.1:",
       "users.getUsers", 5, once, true},
      {"flood wait on a request", R"([{"fault":"flood_wait","seconds":30,"method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: rpc error code 420: FLOOD_WAIT (30)",
       "users.getUsers", 1, once},
      {"other rpc error", R"([{"fault":"rpc_error","code":400,"message":"USERNAME_INVALID","method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: rpc error code 400: USERNAME_INVALID",
       "users.getUsers", 1, once},
      {"move to an unknown DC", R"([{"fault":"rpc_error","code":303,"message":"PHONE_MIGRATE_9","method":"users.getUsers"}])",
       "callback: failed to get self info: rpcDoRequest: migrate to dc: no addresses for DC 9",
       "users.getUsers", 1, once},
      {"401 on connect", R"([{"fault":"rpc_error","code":401,"message":"SESSION_REVOKED","method":"help.getConfig"}])",
       "rpc error code 401: SESSION_REVOKED", "users.getUsers", 0, once},
      {"expired session on connect",
       R"([{"fault":"rpc_error","code":406,"message":"AUTH_KEY_DUPLICATED","method":"help.getConfig"}])",
       "rpc error code 406: AUTH_KEY_DUPLICATED", "help.getConfig", 1, once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(With(c.rules, {std::string(kAda) + ":s.json"}));
    RunResult r = Run(Session("s.json"), c.timings);
    if (c.prefix) {
      EXPECT_EQ(Text(r.status).substr(0, c.error.size()), c.error) << Text(r.status);
    } else {
      EXPECT_EQ(Text(r.status), c.error);
    }
    EXPECT_EQ(Events("request", c.method).size(), c.requests);
    sandbox_.reset();
  }
}

// A data centre that cannot be used: the run gives up after its ready limit (shortened here),
// naming the last reason; the login's client keeps trying without limit instead.
TEST_F(ClientE2E, UnreachableOrHostileDataCentres) {
  struct Case {
    const char* name;
    const char* rules;
    std::string error;
    std::chrono::milliseconds flood = 30000ms;  // FLOOD_WAIT back-off limit on connecting
  } cases[] = {
      {"flood wait on every connect", R"([{"fault":"flood_wait","seconds":30,"method":"help.getConfig"}])",
       "connect: Telegram could not be reached within 1.5 seconds: rpc error code 420: FLOOD_WAIT (30)", 600ms},
      {"refused", R"([{"fault":"refuse_connections"}])",
       "connect: Telegram could not be reached within 1.5 seconds: key exchange: read tcp 127.0.0.1:"},
      {"bad prime", R"([{"fault":"bad_dh","variant":"prime"}])",
       "connect: Telegram could not be reached within 1.5 seconds: key exchange: "},
      {"bad g", R"([{"fault":"bad_dh","variant":"g"}])",
       "connect: Telegram could not be reached within 1.5 seconds: key exchange: "},
      {"bad g_a", R"([{"fault":"bad_dh","variant":"g_a"}])",
       "connect: Telegram could not be reached within 1.5 seconds: key exchange: g_a: "},
      {"corrupted msg_key", R"([{"fault":"wrong_msg_key"}])",
       "connect: Telegram could not be reached within 1.5 seconds: message rejected: "},
      {"keys always forgotten", R"([{"fault":"unknown_key"}])",
       "connect: Telegram could not be reached within 1.5 seconds: transport error -404: unknown authorization key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(With(c.rules));
    ClientTimings timings;
    timings.flood = c.flood;
    RunResult r = Run(Session(), timings, 1500ms);
    EXPECT_EQ(Text(r.status).substr(0, c.error.size()), c.error) << Text(r.status);
    // Nothing from a refused server reaches the API layer.
    EXPECT_TRUE(Events("request", "users.getUsers").empty());
    EXPECT_GT(Events("connect").size(), 1u);  // it kept trying
    sandbox_.reset();
  }

  SandboxOptions onlyDc1;
  onlyDc1.dcs = "1";
  Start(onlyDc1);
  RunResult r = Run(Session(), {}, 1500ms);
  EXPECT_EQ(Text(r.status),
            "connect: Telegram could not be reached within 1.5 seconds: no addresses for DC 2");
}

TEST_F(ClientE2E, RefusesAServerWithoutOurKey) {
  Start();
  setenv("QUILLPOST_TEST_SERVER_KEYS", (std::string(QP_DATA_DIR) + "/telegram/production-rsa-keys.pem").c_str(), 1);
  RunResult r = Run(Session(), {}, std::nullopt);  // permanent: no waiting for a limit
  EXPECT_EQ(Text(r.status), "key fingerprint not found");
  EXPECT_EQ(Events("connect").size(), 1u);
  EXPECT_TRUE(Events("key_exchange").empty());
}

TEST_F(ClientE2E, RestoreErrorsAndCallbackErrors) {
  Start(With("", {std::string(kAda) + ":s.json"}));
  // A key that does not match its id: no connection at all.
  json file = SessionFile(Session("s.json"));
  file["Data"]["AuthKeyID"] = "AAAAAAAAAAA=";
  std::ofstream(Session("bad.json")) << file.dump();
  bool called = false;
  RunResult bad = Run(Session("bad.json"), {}, 60000ms, [&](TelegramClient&, const Context&) {
    called = true;
    return Status::Ok();
  });
  EXPECT_EQ(Text(bad.status), "corrupted key");
  EXPECT_FALSE(called);
  EXPECT_TRUE(Events("connect").empty());

  RunResult failing = Run(Session("s.json"), {}, 60000ms,
                          [](TelegramClient&, const Context&) { return Status(Error("boom")); });
  EXPECT_EQ(Text(failing.status), "callback: boom");
  EXPECT_EQ(Events("request", "help.getConfig").size(), 1u);
}

// The obfuscated transport (used for tcpo_only addresses) against the sandbox's own reading
// of it: key exchange, first request and one call. (The sandbox has no secrets; keys derived
// from a secret are checked against the vectors in the unit tests.)
TEST_F(ClientE2E, ObfuscatedTransportCarriesASession) {
  Start();
  auto dcs = ParseDcList(sandbox_->dcs());
  ASSERT_TRUE(dcs.has_value());
  auto keys = crypto::ParseRsaPublicKeysPem(qp::testing::ReadFile(sandbox_->keyFile()));
  ASSERT_TRUE(keys.has_value());
  {
    mtproto::LinkOptions o;
    o.dc = 2;
    o.serverKeys = *keys;
    o.addresses = [&](int32_t dc) {
      auto endpoints = ChooseAddresses(*dcs, dc);
      for (auto& e : endpoints) e.obfuscated = true;
      return endpoints;
    };
    o.initRequest = FirstRequest(DefaultInitSettings(1));
    o.signal = std::make_shared<mtproto::Signal>();
    mtproto::DcLink link(o);
    link.Start();
    tl::Object self("users.getUsers");
    self.Set("id", tl::Vector{tl::Value(tl::Object("inputUserSelf"))});
    auto body = tl::Encode(self);
    ASSERT_TRUE(body.has_value());
    mtproto::CallPtr call = link.Submit(WithoutUpdates(*body));
    o.signal->WaitUntil(std::nullopt, [&] { return call->done(); });
    ASSERT_FALSE(call->result().has_value());
    EXPECT_EQ(call->result().error().text, "rpc error code 401: AUTH_KEY_UNREGISTERED");
    link.Stop();
  }
  EXPECT_EQ(Events("key_exchange").size(), 1u);
}

// The link's own rule, without a client: of the calls submitted before Start, the first goes
// out in the packet of the first session's first request; the others wait for ready. When the
// answer beside may not be used, the link sends that call again on its own once ready, and
// the call completes with that answer: its caller does nothing but wait.
TEST_F(ClientE2E, TheFirstCallSubmittedBeforeStartGoesBesideTheFirstRequest) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> methods;  // the requests the sandbox logged, in order
    std::string nearest;               // help.getNearestDc's outcome, "ok" or the error text
    std::string self;                  // users.getUsers's outcome
    bool together;                     // the packet carrying the first two reached the API
  } cases[] = {
      {"ready at once", "[]", {"help.getConfig", "help.getNearestDc", "users.getUsers"}, "ok",
       "rpc error code 401: AUTH_KEY_UNREGISTERED", true},
      {"bad server salt", R"([{"fault":"bad_server_salt","count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "help.getNearestDc", "help.getNearestDc", "users.getUsers"}, "ok",
       "rpc error code 401: AUTH_KEY_UNREGISTERED", false},
      {"401 on connect", R"([{"fault":"rpc_error","code":401,"message":"SESSION_REVOKED","method":"help.getConfig"}])",
       {"help.getConfig", "help.getNearestDc"}, "rpc error code 401: SESSION_REVOKED",
       "rpc error code 401: SESSION_REVOKED", true},
  };
  auto body = [](const char* method) {
    tl::Object o(method);
    if (std::string_view(method) == "users.getUsers") {
      o.Set("id", tl::Vector{tl::Value(tl::Object("inputUserSelf"))});
    }
    auto encoded = tl::Encode(o);
    return WithoutUpdates(encoded ? *encoded : Bytes());
  };
  auto outcome = [](const mtproto::CallPtr& call) {
    return call->result() ? std::string("ok") : call->result().error().text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(With(c.rules));
    auto dcs = ParseDcList(sandbox_->dcs());
    ASSERT_TRUE(dcs.has_value());
    auto keys = crypto::ParseRsaPublicKeysPem(qp::testing::ReadFile(sandbox_->keyFile()));
    ASSERT_TRUE(keys.has_value());
    mtproto::LinkOptions o;
    o.dc = 2;
    o.serverKeys = *keys;
    o.addresses = [&](int32_t dc) { return ChooseAddresses(*dcs, dc); };
    o.initRequest = FirstRequest(DefaultInitSettings(1));
    o.timings.resend = 1000ms;
    o.signal = std::make_shared<mtproto::Signal>();
    mtproto::DcLink link(o);
    mtproto::CallPtr nearest = link.Submit(body("help.getNearestDc"));
    mtproto::CallPtr self = link.Submit(body("users.getUsers"));
    link.Start();
    o.signal->WaitUntil(mtproto::Clock::now() + 20s, [&] { return nearest->done() && self->done(); });
    ASSERT_TRUE(nearest->done() && self->done());
    EXPECT_EQ(outcome(nearest), c.nearest);
    EXPECT_EQ(outcome(self), c.self);
    link.Stop();

    std::vector<json> requests = ExpectRequests(c.methods, c.together);
    ASSERT_GE(requests.size(), 2u);
    // Whatever went out after them went out on its own, after the first request's packet.
    for (size_t i = 2; i < requests.size(); ++i) {
      EXPECT_GT(requests[i]["packet"].get<int>(), requests[0]["packet"].get<int>());
    }
  }
}

// The callback's first request goes out in the packet of the connection's first request. Its
// answer is used only when that first request led to ready at once; on every other path the run
// ends as it does without it (the same text), the answer is dropped and the callback's request
// goes out again on its own once the client is ready.
TEST_F(ClientE2E, FirstRequestBesideTheConnectionsFirstRequest) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> methods;  // requests logged with the request sent beside
    bool besideLogged;                 // the packet carrying both reached the API
    bool used;                         // the answer sent beside was the callback's answer
  } cases[] = {
      {"ready at once", "[]", {"help.getConfig", "users.getUsers"}, true, true},
      {"delayed answer", R"([{"fault":"delay","ms":300,"method":"users.getUsers"}])",
       {"help.getConfig", "users.getUsers"}, true, true},
      {"refused request", R"([{"fault":"rpc_error","code":401,"message":"AUTH_KEY_UNREGISTERED","method":"users.getUsers"}])",
       {"help.getConfig", "users.getUsers"}, true, true},
      {"flood wait on connect", R"([{"fault":"flood_wait","seconds":1,"count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers", "help.getConfig", "users.getUsers"}, true, false},
      {"migrate on connect", R"([{"fault":"rpc_error","code":303,"message":"NETWORK_MIGRATE_4","count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers", "help.getConfig", "users.getUsers"}, true, false},
      {"401 on connect", R"([{"fault":"rpc_error","code":401,"message":"SESSION_REVOKED","method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers"}, true, false},
      {"dropped connection", R"([{"fault":"drop_connection","after":1,"count":1}])",
       {"help.getConfig", "users.getUsers"}, false, false},
      {"bad server salt", R"([{"fault":"bad_server_salt","count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers", "users.getUsers"}, false, false},
      {"bad_msg_notification", R"([{"fault":"bad_msg_notification","code":16,"count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers", "users.getUsers"}, false, false},
      {"no answer in time", R"([{"fault":"no_ack","count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers", "help.getConfig", "users.getUsers"}, true, false},
      {"closed after the acknowledgement", R"([{"fault":"ack_and_close","count":1,"method":"help.getConfig"}])",
       {"help.getConfig", "users.getUsers", "help.getConfig", "users.getUsers"}, true, false},
  };
  ClientTimings timings;
  timings.resend = 1000ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same faults without the request beside: the outcome to keep.
    Start(With(c.rules, {std::string(kAda) + ":ada.json"}));
    RunResult alone = Run(Session("ada.json"), timings);
    Start(With(c.rules, {std::string(kAda) + ":ada.json"}));
    RunResult beside = Run(Session("ada.json"), timings, 60000ms, {}, true);
    EXPECT_EQ(Text(beside.status), Text(alone.status));
    EXPECT_EQ(beside.firstName, alone.firstName);

    // Sent beside: in the first request's packet, the connection's first.
    std::vector<json> requests = ExpectRequests(c.methods, c.besideLogged);
    ASSERT_GE(requests.size(), 2u);
    // Used, or sent again on its own after the last first request.
    const json config = Events("request", "help.getConfig").back();
    const json self = requests.back();
    EXPECT_EQ(self["session_id"], config["session_id"]);
    if (c.used) {
      EXPECT_EQ(self["packet"], config["packet"]);
    } else if (requests.size() > 2) {
      EXPECT_GT(self["packet"].get<int>(), config["packet"].get<int>());
    }
  }
}

// A data centre that stalls in the middle of the packet answering the connection's first
// request and the request beside it. The first request fails as soon as its sends are used up
// (not when the next ping is due), and the request beside it fails with it, as it would have
// on its own, instead of starting its sends over on the next connection.
TEST_F(ClientE2E, AStalledFirstPacketFailsTheRequestBesideIt) {
  ClientTimings timings;
  timings.resend = 1000ms;
  const std::string rules = R"([{"fault":"stall","method":"users.getUsers"}])";
  Start(With(rules, {std::string(kAda) + ":ada.json"}));
  RunResult alone = Run(Session("ada.json"), timings, 20000ms);
  Start(With(rules, {std::string(kAda) + ":ada.json"}));
  RunResult beside = Run(Session("ada.json"), timings, 20000ms, {}, true);
  const std::string failed =
      "callback: failed to get self info: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts";
  EXPECT_EQ(Text(alone.status), failed);
  EXPECT_EQ(Text(beside.status), failed);
  // users.getUsers went out once, beside the first request; the next connection only connected.
  EXPECT_EQ(Events("request", "users.getUsers").size(), 1u);
  EXPECT_EQ(Events("request", "help.getConfig").size(), 2u);
  EXPECT_EQ(Events("connect").size(), 2u);
}

}  // namespace
}  // namespace qp::telegram
