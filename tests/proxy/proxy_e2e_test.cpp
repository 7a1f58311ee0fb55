// Connections through proxies end to end: real SOCKS5 (microsocks) and HTTP CONNECT (tinyproxy)
// servers started here, in front of the sandbox data centre. Each proxy sends its outgoing
// connections from a loopback address of its own, and the sandbox's request log records the
// address every connection came from: a connection that did not go through the proxy shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/settings.h"
#include "run_program.h"
#include "sandbox_process.h"
#include "telegram/connection/client.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qp::testing::Outcome;
using qp::testing::SandboxOptions;
using qp::testing::SandboxProcess;

constexpr const char* kAda = "15550001001";    // DC 2
constexpr const char* kGrace = "15550001002";  // DC 4, password "correct horse", code 22222
constexpr const char* kSocksFrom = "127.0.0.2";
constexpr const char* kHttpFrom = "127.0.0.3";
constexpr const char* kMtproxyFrom = "127.0.0.4";  // the sandbox's MTProxy front relays from here
constexpr const char* kKey = "0123456789abcdeffedcba9876543210";

// A port nothing listens on right now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A proxy server as a child process, listening on 127.0.0.1:port() once constructed.
class ProxyProcess {
 public:
  ProxyProcess(std::vector<std::string> argv, int port) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && Accepts(port_); }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// microsocks on a free port, its outgoing side on 127.0.0.2; with a login when given.
std::unique_ptr<ProxyProcess> StartSocks(const std::string& user = "", const std::string& pass = "") {
  int port = FreePort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", kSocksFrom};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  return std::make_unique<ProxyProcess>(argv, port);
}

// tinyproxy on a free port, its outgoing side on 127.0.0.3; `extra` lines go into its
// configuration (BasicAuth, ConnectPort).
std::unique_ptr<ProxyProcess> StartHttp(const std::string& dir, const std::string& extra = "") {
  int port = FreePort();
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nBind " << kHttpFrom
                      << "\nTimeout 60\nMaxClients 50\nLogLevel Critical\nDisableViaHeader Yes\n"
                      << extra;
  return std::make_unique<ProxyProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, port);
}

// A listener that takes one connection at a time, reads what arrives and hangs up: a proxy
// that goes away in the middle of its handshake. With a banner it first says that, as a
// server of another protocol (SSH) does.
class HangUpServer {
 public:
  explicit HangUpServer(std::string banner = "") : banner_(std::move(banner)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (!banner_.empty()) (void)!write(c, banner_.data(), banner_.size());
        char buf[4096];  // all of a first request: a hang-up, not a reset
        (void)!read(c, buf, sizeof buf);
        close(c);
      }
    });
  }
  ~HangUpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string banner_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProxyE2E : public ::testing::Test {
 protected:
  // With `mtproxySecret` (hex) the sandbox runs its MTProxy front too (mtproxyPort_).
  void StartSandbox(std::vector<std::string> preauth = {}, std::string mtproxySecret = "",
                    std::string dcs = "1,2,3,4,5", std::string faults = "") {
    SandboxOptions o;
    o.fixture = QP_SANDBOX_FIXTURE;
    o.faults = std::move(faults);
    o.preauth = std::move(preauth);
    o.dcs = std::move(dcs);
    o.dir = tmp_.Path("sandbox-" + std::to_string(++sandboxes_));
    std::filesystem::create_directory(o.dir);
    if (!mtproxySecret.empty()) o.args = {"--mtproxy", mtproxySecret, "--mtproxy-port-out", o.dir + "/mtproxy.port"};
    sandbox_ = std::make_unique<SandboxProcess>(QP_BIN_DIR, o);
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->error();
    if (!mtproxySecret.empty()) mtproxyPort_ = std::stoi(qp::testing::ReadFile(sandbox_->Path("mtproxy.port")));
  }

  std::vector<std::string> Env(const std::string& session, const std::string& proxy) const {
    std::vector<std::string> env = {"TG_APP_ID=12345", "TG_API_HASH=0123456789abcdef0123456789abcdef",
                                    "TG_SESSION_PATH=" + session, "NO_COLOR=1", "HOME=" + sandbox_->dir()};
    for (const auto& e : sandbox_->ClientEnv()) env.push_back(e);
    if (!proxy.empty()) env.push_back("TG_PROXY=" + proxy);
    return env;
  }

  std::vector<json> Events(const std::string& event) const {
    std::vector<json> out;
    for (const json& e : sandbox_->Log()) {
      if (e.value("event", "") == event) out.push_back(e);
    }
    return out;
  }

  // Every connection the sandbox saw came from `from`; the data centres they reached.
  std::set<int> ConnectionsFrom(const std::string& from) const {
    std::set<int> dcs;
    for (const json& e : Events("connect")) {
      EXPECT_EQ(e.value("from", ""), from) << e.dump();
      dcs.insert(e.value("dc", 0));
    }
    return dcs;
  }

  qp::testing::TempDir tmp_{"qp-proxy-e2e"};  // first: it outlives the processes using it
  std::unique_ptr<SandboxProcess> sandbox_;
  int mtproxyPort_ = 0;
  int sandboxes_ = 0;
};

// The forms of every kind of proxy: how to start it, the setting that names it and the address
// its outgoing connections come from.
struct Form {
  const char* name;
  // Starts the proxy (null for the sandbox's own MTProxy front, run with `mtproxySecret`).
  std::function<std::unique_ptr<ProxyProcess>(const std::string& dir)> start;
  std::function<std::string(int port)> setting;
  const char* from;
  std::string mtproxySecret = "";
};

std::vector<Form> Forms() {
  auto port = [](int p) { return std::to_string(p); };
  return {
      {"socks5", [](const std::string&) { return StartSocks(); },
       [=](int p) { return "socks5://127.0.0.1:" + port(p); }, kSocksFrom},
      {"socks5 with login (a t.me link)", [](const std::string&) { return StartSocks("alice", "s3 cr@t"); },
       [=](int p) { return "https://t.me/socks?server=127.0.0.1&port=" + port(p) + "&user=alice&pass=s3%20cr%40t"; },
       kSocksFrom},
      {"http", [](const std::string& dir) { return StartHttp(dir); },
       [=](int p) { return "http://127.0.0.1:" + port(p); }, kHttpFrom},
      {"http with Basic login", [](const std::string& dir) { return StartHttp(dir, "BasicAuth alice s3cr3t\n"); },
       [=](int p) { return "http://alice:s3cr3t@127.0.0.1:" + port(p); }, kHttpFrom},
      {"mtproxy, plain secret", nullptr,
       [=](int p) { return "tg://proxy?server=127.0.0.1&port=" + port(p) + "&secret=" + kKey; }, kMtproxyFrom,
       kKey},
      // dd + key in URL-safe base64 without padding
      {"mtproxy, dd secret", nullptr,
       [=](int p) { return "https://t.me/proxy?server=127.0.0.1&port=" + port(p) + "&secret=3QEjRWeJq83v_ty6mHZUMhA"; },
       kMtproxyFrom, std::string("dd") + kKey},
      {"mtproxy, fake TLS", nullptr,
       [=](int p) {
         return "https://telegram.me/proxy?server=127.0.0.1&port=" + port(p) + "&secret=ee" + kKey +
                "6578616d706c652e636f6d";
       },
       kMtproxyFrom, std::string("ee") + kKey + "6578616d706c652e636f6d"},
  };
}

const std::string kInit =
    R"J({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})J"
    "\n"
    R"J({"jsonrpc":"2.0","method":"notifications/initialized"})J"
    "\n"
    R"J({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tg_me","arguments":{}}})J"
    "\n"
    R"J({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tg_dialogs","arguments":{}}})J"
    "\n";

// The text of each tools/call answer by id; "error: ..." for an error result.
std::map<int, std::string> Answers(const std::string& out) {
  std::map<int, std::string> answers;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(out.substr(start, end - start), nullptr, false);
    if (line.is_discarded() || !line["id"].is_number() || !line.contains("result")) continue;
    const json& r = line["result"];
    std::string text = r["content"][0]["text"].get<std::string>();
    answers[line["id"].get<int>()] = (r.value("isError", false) ? "error: " : "") + text;
  }
  return answers;
}

TEST_F(ProxyE2E, ToolCallsGoThroughEveryKindOfProxy) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    StartSandbox({std::string(kAda) + ":ada.json"}, form.mtproxySecret);
    auto proxy = form.start ? form.start(tmp_.path()) : nullptr;
    ASSERT_TRUE(!proxy || proxy->ok()) << "the proxy did not start (scripts/setup.sh installs it)";
    int port = proxy ? proxy->port() : mtproxyPort_;
    Outcome o = qp::testing::RunProgram({}, Env(sandbox_->Path("ada.json"), form.setting(port)), kInit);
    EXPECT_EQ(o.status, 0) << o.err;
    auto answers = Answers(o.out);
    EXPECT_NE(answers[1].find("Ada"), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("Grace Hopper"), std::string::npos) << answers[2];
    EXPECT_EQ(ConnectionsFrom(form.from), std::set<int>{2});
    sandbox_.reset();
  }
}

TEST_F(ProxyE2E, LoginMovesFromDc2ToDc4ThroughEveryKindOfProxy) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    StartSandbox({}, form.mtproxySecret);
    auto proxy = form.start ? form.start(tmp_.path()) : nullptr;
    ASSERT_TRUE(!proxy || proxy->ok());
    const std::string setting = form.setting(proxy ? proxy->port() : mtproxyPort_);
    const std::string session = sandbox_->Path("grace.json");
    Outcome o = qp::testing::RunProgram({"auth", "--phone", kGrace, "--password", "correct horse"},
                                        Env(session, setting), "22222\n");
    EXPECT_EQ(o.status, 0) << o.err;
    // The snippet to paste carries the same proxy setting.
    json quoted = setting;
    EXPECT_NE(o.err.find(",\"TG_PROXY\":" + quoted.dump() + "}}}"), std::string::npos) << o.err;
    EXPECT_EQ(json::parse(qp::testing::ReadFile(session))["Data"]["DC"], 4);
    EXPECT_EQ(ConnectionsFrom(form.from), (std::set<int>{2, 4}));
    sandbox_.reset();
  }
}

TEST_F(ProxyE2E, WithoutAProxyTheSnippetIsUnchanged) {
  StartSandbox();
  const std::string session = sandbox_->Path("grace.json");
  Outcome o = qp::testing::RunProgram({"auth", "--phone", kGrace, "--password", "correct horse"},
                                      Env(session, ""), "22222\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("TG_PROXY"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("config={\"telegram\":{\"command\":\"quillpost\",\"env\":{\"TG_API_HASH\":"
                       "\"0123456789abcdef0123456789abcdef\",\"TG_APP_ID\":\"12345\"}}}\n"),
            std::string::npos)
      << o.err;
  ConnectionsFrom("127.0.0.1");
}

// A proxy that cannot be used fails the run with the proxy's step in the reason: at once when
// the proxy refused (asking again would only repeat the answer), else within its ready limit.
// Nothing reaches the data centre directly and the session file stays as it was.
TEST_F(ProxyE2E, FailuresNameTheProxyStep) {
  StartSandbox({std::string(kAda) + ":ada.json"}, std::string("ee") + kKey + "6578616d706c652e636f6d");
  sandbox_->ExportSeams();
  const int fakeTls = mtproxyPort_;
  const std::string session = sandbox_->Path("ada.json");
  const std::string before = qp::testing::ReadFile(session);
  HangUpServer hangUp;
  HangUpServer ssh("SSH-2.0-OpenSSH_9.2\r\n");
  auto socksLogin = StartSocks("alice", "right");
  auto http = StartHttp(tmp_.path());
  auto httpLogin = StartHttp(tmp_.path(), "BasicAuth alice right\n");
  auto http443 = StartHttp(tmp_.path(), "ConnectPort 443\n");
  auto socks = StartSocks();
  for (const auto* p : {socksLogin.get(), http.get(), httpLogin.get(), http443.get(), socks.get()}) {
    ASSERT_TRUE(p->ok());
  }
  const int closedPort = FreePort();
  auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  struct Case {
    std::string name, setting, error;
    std::string dcs = "";  // QUILLPOST_TEST_DCS for this case ("" keeps the sandbox's)
  };
  const std::string limit = "connect: Telegram could not be reached within 2 seconds: ";
  const Case cases[] = {
      {"wrong socks5 login", "socks5://alice:badpass1@" + at(socksLogin->port()),
       "proxy " + at(socksLogin->port()) + ": socks5: login refused"},
      {"socks5 login missing", "socks5://" + at(socksLogin->port()),
       "proxy " + at(socksLogin->port()) + ": socks5: the proxy requires a login"},
      // tinyproxy answers a wrong login with 401 where RFC 9110 has 407
      {"wrong http login", "http://alice:badpass1@" + at(httpLogin->port()),
       "proxy " + at(httpLogin->port()) + ": http: 401 Unauthorized"},
      {"nothing listening", "socks5://" + at(closedPort),
       limit + "proxy " + at(closedPort) + ": dial tcp " + at(closedPort) + ": Connection refused"},
      {"http 403", "http://" + at(http443->port()), "proxy " + at(http443->port()) + ": http: 403"},
      {"socks5 reply 05", "socks5://" + at(socks->port()),
       "proxy " + at(socks->port()) + ": socks5: connect: connection refused", "2=" + at(closedPort)},
      {"http target refused", "http://" + at(http->port()),
       "proxy " + at(http->port()) + ": http: 5", "2=" + at(closedPort)},
      {"not a proxy at all", "socks5://" + at(ssh.port()),
       "proxy " + at(ssh.port()) + ": socks5: not a SOCKS5 server (wrong version in its reply)"},
      {"proxy hangs up mid-handshake", "socks5://" + at(hangUp.port()),
       limit + "proxy " + at(hangUp.port()) + ": socks5: greeting: connection closed by the proxy"},
      {"mtproxy hangs up mid-handshake", "tg://proxy?server=127.0.0.1&port=" + std::to_string(hangUp.port()) +
       "&secret=ee" + kKey + "6578616d706c652e636f6d",
       limit + "proxy " + at(hangUp.port()) + ": mtproxy: fake-TLS hello: connection closed by the proxy"},
      {"wrong fake-TLS secret", "tg://proxy?server=127.0.0.1&port=" + std::to_string(fakeTls) +
       "&secret=ee00000000000000000000000000000000" + "6578616d706c652e636f6d",
       "proxy " + at(fakeTls) + ": mtproxy: response hash mismatch (wrong secret?)"},
      {"fake-TLS secret given as plain", "tg://proxy?server=127.0.0.1&port=" + std::to_string(fakeTls) +
       "&secret=" + kKey,
       limit + "proxy " + at(fakeTls) + ": mtproxy: connection closed before any answer (wrong secret?)"},
  };
  const std::string dcs = sandbox_->dcs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("QUILLPOST_TEST_DCS", (c.dcs.empty() ? dcs : c.dcs).c_str(), 1);
    auto settings = qp::proxy::Parse(c.setting);
    ASSERT_TRUE(settings) << settings.error().text;
    qp::telegram::TelegramClient client(1, "hash", session);
    client.SetReadyTimeout(2000ms);
    client.SetProxy(std::make_shared<qp::proxy::Settings>(std::move(*settings)));
    auto started = std::chrono::steady_clock::now();
    qp::Status st = client.RunWith([](const qp::telegram::Context&) { return qp::Status::Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text.substr(0, c.error.size()), c.error) << st.error().text;
    EXPECT_EQ(st.error().text.find("badpass1"), std::string::npos);  // no password in the text
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a hang guard only
    EXPECT_TRUE(Events("connect").empty());
    EXPECT_EQ(qp::testing::ReadFile(session), before);
  }
  setenv("QUILLPOST_TEST_DCS", dcs.c_str(), 1);
}

// A data centre the MTProxy does not know: transport error -444 from the proxy.
TEST_F(ProxyE2E, MtproxyRefusesAnUnknownDataCentre) {
  StartSandbox({}, kKey, "1,3");
  setenv("QUILLPOST_TEST_DCS", "2=127.0.0.1:1", 1);
  setenv("QUILLPOST_TEST_SERVER_KEYS", sandbox_->keyFile().c_str(), 1);
  auto settings = qp::proxy::Parse("tg://proxy?server=127.0.0.1&port=" + std::to_string(mtproxyPort_) + "&secret=" + kKey);
  ASSERT_TRUE(settings);
  qp::telegram::TelegramClient client(1, "hash", sandbox_->Path("new.json"));
  client.SetSessionStart(qp::telegram::SessionStart::kMayCreate);  // a first login makes its key
  client.SetReadyTimeout(2000ms);
  client.SetProxy(std::make_shared<qp::proxy::Settings>(std::move(*settings)));
  qp::Status st = client.RunWith([](const qp::telegram::Context&) { return qp::Status::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "connect: Telegram could not be reached within 2 seconds: key exchange: transport error -444");
  EXPECT_TRUE(Events("connect").empty());
  bool rejected = false;
  for (const json& e : Events("mtproxy_reject")) rejected |= e.value("reason", "") == "unknown DC 2";
  EXPECT_TRUE(rejected);
}

// Through a tunnel (SOCKS5, HTTP CONNECT) a login that moves to another data centre tries
// that data centre's addresses in turn, IPv4 first, as a direct connection does: here data
// centre 4's list starts with an address the proxy cannot reach.
TEST_F(ProxyE2E, TunnelsTryEachAddressOfTheDataCentre) {
  const int closedPort = FreePort();
  struct Dead {
    const char* name;
    std::string rule;
  } deads[] = {
      {"an IPv6 address first", R"({"fault":"dead_address_first","dc":4,"host":"::1","port":1})"},
      {"a closed IPv4 address first",
       R"({"fault":"dead_address_first","dc":4,"host":"127.0.0.1","port":)" + std::to_string(closedPort) + "}"},
  };
  for (const Dead& dead : deads) {
    for (const Form& form : Forms()) {
      if (form.mtproxySecret != "") continue;  // an MTProxy picks the address itself
      SCOPED_TRACE(std::string(dead.name) + ", " + form.name);
      StartSandbox({}, "", "1,2,3,4,5", R"({"rules":[)" + dead.rule + "]}");
      auto proxy = form.start(tmp_.path());
      ASSERT_TRUE(proxy->ok());
      const std::string session = sandbox_->Path("grace.json");
      Outcome o = qp::testing::RunProgram({"auth", "--phone", kGrace, "--password", "correct horse"},
                                          Env(session, form.setting(proxy->port())), "22222\n");
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(json::parse(qp::testing::ReadFile(session), nullptr, false)["Data"]["DC"], 4);
      EXPECT_EQ(ConnectionsFrom(form.from), (std::set<int>{2, 4}));
      sandbox_.reset();
    }
  }
}

// What a person sees when the proxy refuses: a tool call answers at once with the proxy's
// reason, one that cannot reach the proxy answers within its connect limit (shortened here)
// with quillpost's own words, and `auth` ends with exit status 1 instead of trying forever.
TEST_F(ProxyE2E, RefusalsEndCallsAndLoginsAtOnce) {
  StartSandbox({std::string(kAda) + ":ada.json"});
  auto socksLogin = StartSocks("alice", "right");
  ASSERT_TRUE(socksLogin->ok());
  const int closedPort = FreePort();
  auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const std::string refused = "proxy " + at(socksLogin->port()) + ": socks5: login refused";
  const std::string wrongLogin = "socks5://alice:badpass1@" + at(socksLogin->port());
  struct Case {
    std::string name, setting, answer;
  } cases[] = {
      {"login refused", wrongLogin, "error: handler returned an error: invalid session: " + refused},
      {"nothing listening", "socks5://" + at(closedPort),
       "error: handler returned an error: invalid session: connect: Telegram could not be reached within 1.5 "
       "seconds: proxy " + at(closedPort) + ": dial tcp " + at(closedPort) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = Env(sandbox_->Path("ada.json"), c.setting);
    env.push_back("QUILLPOST_TEST_CONNECT_LIMIT_MS=1500");
    Outcome o = qp::testing::RunProgram({}, env, kInit);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Answers(o.out)[1], c.answer);
  }

  const std::string session = sandbox_->Path("new.json");
  Outcome login = qp::testing::RunProgram({"auth", "--phone", kAda}, Env(session, wrongLogin), "12345\n");
  EXPECT_EQ(login.status, 1);
  EXPECT_NE(login.err.find("Failed to authenticate with Telegram"), std::string::npos) << login.err;
  EXPECT_NE(login.err.find(refused), std::string::npos) << login.err;
  EXPECT_EQ(login.err.find("Failed to connect to Telegram"), std::string::npos) << login.err;
  EXPECT_FALSE(std::filesystem::exists(session));
  EXPECT_TRUE(Events("connect").empty());
}

// With TG_DEBUG_LOG the snippet of a login through a proxy is one line of the file, one JSON
// object like every other, without the proxy's password or secret; the terminal (without the
// file) shows it whole, for pasting.
TEST_F(ProxyE2E, TheDebugLogKeepsNoProxySecret) {
  for (const Form& form : Forms()) {
    const std::string name = form.name;
    if (name != "http with Basic login" && name != "mtproxy, fake TLS") continue;
    SCOPED_TRACE(name);
    StartSandbox({}, form.mtproxySecret);
    auto proxy = form.start ? form.start(tmp_.path()) : nullptr;
    ASSERT_TRUE(!proxy || proxy->ok());
    const std::string setting = form.setting(proxy ? proxy->port() : mtproxyPort_);
    const std::string log = sandbox_->Path("debug.log");
    std::vector<std::string> env = Env(sandbox_->Path("ada.json"), setting);
    env.push_back("TG_DEBUG_LOG=" + log);
    Outcome o = qp::testing::RunProgram({"auth", "--phone", kAda}, env, "12345\n");
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string text = qp::testing::ReadFile(log);
    for (const char* secret : {"s3cr3t", kKey}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    std::istringstream lines(text);
    json config;
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      ASSERT_TRUE(event.is_object()) << line;
      if (event.value("message", "") == "Successfully authenticated with Telegram") config = event["config"];
    }
    EXPECT_EQ(config["telegram"]["env"]["TG_PROXY"], qp::proxy::Masked(setting));
    EXPECT_NE(qp::proxy::Masked(setting), setting);
    sandbox_.reset();
  }
}

}  // namespace
