// `quillpost auth` end to end: the test build's binary logs accounts of a small fixture in
// against the sandbox data centre, typing at a pseudo-terminal like a user would.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "json/base64.h"
#include "os/file.h"
#include "run_program.h"
#include "sandbox_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Guards against a hang; no test depends on how fast anything is.
constexpr auto kHangGuard = std::chrono::seconds(90);

const std::string kAppId = "12345";
const std::string kApiHash = "0123456789abcdef0123456789abcdef";
const std::string kPrompt = "\xF0\x9F\x93\xA9 Enter code: ";
const std::string kPasswordPrompt = "\xF0\x9F\x94\x91 Enter password: ";
const std::string kChain = "client error: callback: auth: auth flow: ";

std::string ReadFile(const std::string& path) {
  auto text = qp::os::ReadFile(path, std::numeric_limits<size_t>::max());
  return text && *text ? std::move(**text) : std::string();
}

// A file of JSON values one after the other (JSON lines, where one value may span lines).
std::vector<json> ReadJsonValues(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(ReadFile(path));
  for (;;) {
    in >> std::ws;
    if (in.peek() == EOF) break;
    json j;
    try {
      in >> j;
    } catch (const json::exception& e) {
      ADD_FAILURE() << path << ": " << e.what();
      break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Child-process environment: only what the program needs, so the caller's TG_* never leak in.
std::vector<std::string> BaseEnv(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "NO_COLOR=1"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

[[noreturn]] void ExecChild(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  ::umask(022);
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

// The sandbox data centre on loopback in the test's directory, with DCs 1 to 5, a request log
// and optional fault rules.
class Sandbox {
 public:
  explicit Sandbox(const std::string& dir, const std::string& faults = "",
                   const std::string& fixture = QP_LOGIN_FIXTURE)
      : process_(Options(dir, faults, fixture)) {}

  bool Ready() const { return process_.ok() && !process_.dcs().empty(); }
  std::string Diagnostics() const { return process_.error() + process_.Output(); }
  std::vector<std::string> ClientEnv() const { return process_.ClientEnv(); }
  // Request-log events, from the `from`-th on.
  std::vector<json> Events(size_t from = 0) const {
    std::vector<json> all = process_.Log();
    for (const json& e : all) {
      if (e.is_discarded()) ADD_FAILURE() << process_.Path("requests.jsonl") << ": a value does not parse";
    }
    if (from >= all.size()) return {};
    return std::vector<json>(all.begin() + static_cast<long>(from), all.end());
  }

 private:
  static qp::testing::SandboxOptions Options(const std::string& dir, const std::string& faults,
                                             const std::string& fixture) {
    qp::testing::SandboxOptions options;
    options.fixture = fixture;
    options.faults = faults;
    options.dir = dir;
    options.env = BaseEnv(dir);
    return options;
  }
  qp::testing::SandboxProcess process_;
};

std::vector<std::string> Methods(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    if (e.value("event", "") == "request") out.push_back(e.value("method", ""));
  }
  return out;
}

size_t Count(const std::vector<json>& events, const std::string& event) {
  size_t n = 0;
  for (const json& e : events) n += e.value("event", "") == event;
  return n;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// One exchange at the terminal: wait until `waitFor` has been shown, call `before` (when
// set), then type `send`.
struct Typing {
  std::string waitFor;
  std::string send;
  std::function<void()> before = {};
  int signal = 0;  // sent to the program instead of typing `send`
};

// How a run is started, beyond its arguments.
struct RunOptions {
  std::string session;           // TG_SESSION_PATH; empty for the default path
  bool debugLog = true;          // events to a debug log file; otherwise to the console
  std::function<void()> inChild;  // in the child just before exec: descriptor set-up
};

struct AuthRun {
  int status = -1;
  int signal = 0;           // the signal that ended the program, if one did
  bool echo = false;        // the terminal's echo setting once the program had ended
  std::string terminal;     // everything shown on the terminal
  std::vector<json> log;    // the program's log events (debug log file)

  const json* Event(const std::string& message) const {
    for (const json& e : log) {
      if (e.value("message", "") == message) return &e;
    }
    return nullptr;
  }
  std::string FatalError() const {
    const json* e = Event("Failed to authenticate with Telegram");
    return e ? e->value("error", "") : "";
  }
  // The message of the fatal event, "" when there is none.
  std::string FatalMessage() const {
    for (const json& e : log) {
      if (e.value("level", "") == "fatal") return e.value("message", "");
    }
    return "";
  }
};

class LoginTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    home_ = dir_ + "/home";
    fs::create_directory(home_);
    sandbox_ = std::make_unique<Sandbox>(dir_);
    ASSERT_TRUE(sandbox_->Ready()) << sandbox_->Diagnostics();
  }
  void TearDown() override { sandbox_.reset(); }

  std::string DefaultSession() const { return home_ + "/.quillpost/session.json"; }

  // Restarts the sandbox with fault rules (the JSON text of a faults file) and a fixture.
  void RestartSandbox(const std::string& faults, const std::string& fixture = QP_LOGIN_FIXTURE) {
    sandbox_.reset();
    sandbox_ = std::make_unique<Sandbox>(dir_, faults, fixture);
    ASSERT_TRUE(sandbox_->Ready()) << sandbox_->Diagnostics();
  }

  AuthRun Auth(const std::vector<std::string>& args, const std::vector<Typing>& typing = {},
               const std::string& session = "") {
    RunOptions options;
    options.session = session;
    return Auth(args, typing, options);
  }

  // Runs `quillpost auth` with the arguments at a pseudo-terminal and plays the typing.
  // Standard error goes to the file stderr in the test's directory.
  AuthRun Auth(const std::vector<std::string>& args, const std::vector<Typing>& typing,
               const RunOptions& options) {
    const std::string debugLog = dir_ + "/debug-" + std::to_string(++runs_) + ".log";
    std::vector<std::string> argv = {std::string(QP_BIN_DIR) + "/quillpost", "auth"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = BaseEnv(home_);
    for (const auto& e : sandbox_->ClientEnv()) env.push_back(e);
    env.push_back("TG_APP_ID=" + kAppId);
    env.push_back("TG_API_HASH=" + kApiHash);
    if (options.debugLog) env.push_back("TG_DEBUG_LOG=" + debugLog);
    if (!options.session.empty()) env.push_back("TG_SESSION_PATH=" + options.session);

    AuthRun run;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return run;
    }
    if (pid == 0) {
      int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(err, 2);
      ::close(err);
      if (options.inChild) options.inChild();
      ExecChild(argv, env);
    }

    size_t next = 0;      // next typing step
    size_t seenUpTo = 0;  // terminal text already matched
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      if (next < typing.size()) {
        size_t at = run.terminal.find(typing[next].waitFor, seenUpTo);
        if (at != std::string::npos) {
          seenUpTo = at + typing[next].waitFor.size();
          if (typing[next].before) typing[next].before();
          const std::string& s = typing[next].send;
          if (typing[next].signal) {
            ::kill(pid, typing[next].signal);
          } else {
            EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
          }
          ++next;
          continue;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "quillpost auth did not finish; terminal so far:\n" << run.terminal;
        ::kill(pid, SIGKILL);
        break;
      }
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the program has closed the terminal
      run.terminal.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    termios settings{};
    run.echo = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    ::close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.log = ReadJsonValues(debugLog);
    EXPECT_EQ(next, typing.size()) << "the program never asked for input; terminal:\n"
                                   << run.terminal;
    return run;
  }

  json SessionFile(const std::string& path) const {
    std::string text = ReadFile(path);
    return json::parse(text, nullptr, /*allow_exceptions=*/false);
  }

  qp::testing::TempDir tmp_{"qp-login-e2e"};
  std::string dir_, home_;
  std::unique_ptr<Sandbox> sandbox_;
  std::atomic<int> runs_ = 0;
};

// Fixture accounts (fixture.json).
const std::string kPlain = "+15550001001";   // DC 2, code 12345
const std::string kOnDc4 = "+15550001004";   // DC 4, code 44444
const std::string kTwoStep = "+15550002002";  // DC 2, code 22222, password "hunter2"
const std::string kNoAccount = "+15550009999";
const std::string kBanned = "+15550006666";  // auth.sendCode refuses it

void ExpectLoggedIn(const AuthRun& run, const std::string& firstName) {
  EXPECT_EQ(run.status, 0) << run.FatalError();
  const json* greeting = run.Event("Logged in as");
  ASSERT_NE(greeting, nullptr);
  EXPECT_EQ(greeting->value("level", ""), "info");
  EXPECT_EQ(greeting->value("first_name", ""), firstName);
  EXPECT_TRUE(greeting->contains("last_name"));
  EXPECT_TRUE(greeting->contains("username"));
  EXPECT_TRUE((*greeting)["id"].is_number_integer());
  EXPECT_NE(run.Event("Successfully authenticated with Telegram"), nullptr);
}

TEST_F(LoginTest, CodeLoginThenAgainWithoutPrompt) {
  // The session directory does not exist yet: it is created private, with the file inside.
  AuthRun first = Auth({"--phone", kPlain}, {{kPrompt, "  12345 \n"}});
  ExpectLoggedIn(first, "Ada");
  EXPECT_EQ(ModeOf(home_ + "/.quillpost"), 0700u);
  EXPECT_EQ(ModeOf(DefaultSession()), 0600u);
  json session = SessionFile(DefaultSession());
  EXPECT_EQ(session["Data"]["DC"], 2);

  std::vector<json> events = sandbox_->Events();
  std::vector<std::string> methods = Methods(events);
  EXPECT_TRUE(Contains(methods, "auth.sendCode"));
  ASSERT_TRUE(Contains(methods, "auth.signIn"));
  for (const json& e : events) {
    if (e.value("method", "") == "auth.signIn") {
      EXPECT_NE(e.value("body", "").find("12345"), std::string::npos) << e.dump();
      EXPECT_EQ(e.value("body", "").find(" 12345 "), std::string::npos) << e.dump();
    }
  }

  // Logged in already: no prompt, no code, no new key; the same account is greeted.
  size_t mark = events.size();
  AuthRun again = Auth({"--phone", kPlain});
  ExpectLoggedIn(again, "Ada");
  EXPECT_EQ(again.terminal.find("Enter code"), std::string::npos) << again.terminal;
  std::vector<json> later = sandbox_->Events(mark);
  EXPECT_EQ(Count(later, "key_exchange"), 0u);
  EXPECT_FALSE(Contains(Methods(later), "auth.sendCode"));
  // The status check rides in the packet of the connection's first request; the greeting's
  // users.getUsers follows: with the TCP connection, three round trips.
  EXPECT_EQ(Methods(later),
            (std::vector<std::string>{"help.getConfig", "users.getUsers", "users.getUsers"}));
  std::vector<int> packets;
  for (const json& e : later) {
    if (e.value("event", "") == "request") packets.push_back(e.value("packet", 0));
  }
  EXPECT_EQ(packets, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(SessionFile(DefaultSession())["Data"]["AuthKeyID"], session["Data"]["AuthKeyID"]);
}

TEST_F(LoginTest, AccountOnAnotherDataCentre) {
  AuthRun run = Auth({"--phone", kOnDc4}, {{kPrompt, "44444\n"}});
  ExpectLoggedIn(run, "Grace");
  EXPECT_EQ(SessionFile(DefaultSession())["Data"]["DC"], 4);

  std::vector<json> events = sandbox_->Events();
  bool keyOnDc4 = false, signInOnDc4 = false;
  for (const json& e : events) {
    keyOnDc4 |= e.value("event", "") == "key_exchange" && e.value("dc", 0) == 4;
    signInOnDc4 |= e.value("method", "") == "auth.signIn" && e.value("dc", 0) == 4;
  }
  EXPECT_TRUE(keyOnDc4);
  EXPECT_TRUE(signInOnDc4);
}

TEST_F(LoginTest, TwoStepVerification) {
  AuthRun run = Auth({"--phone", kTwoStep, "--password", "hunter2"}, {{kPrompt, "22222\n"}});
  ExpectLoggedIn(run, "Alan");
  std::vector<std::string> methods = Methods(sandbox_->Events());
  EXPECT_TRUE(Contains(methods, "account.getPassword"));
  EXPECT_TRUE(Contains(methods, "auth.checkPassword"));
}

TEST_F(LoginTest, TwoStepPasswordAskedWithoutEcho) {
  // No --password at a terminal: the password is asked for after the code, and the typing is
  // not shown (the code's is).
  AuthRun run = Auth({"--phone", kTwoStep},
                     {{kPrompt, "22222\n"}, {kPasswordPrompt, "hunter2\n"}});
  ExpectLoggedIn(run, "Alan");
  EXPECT_NE(run.terminal.find("22222"), std::string::npos) << run.terminal;
  EXPECT_EQ(run.terminal.find("hunter2"), std::string::npos) << run.terminal;
  // The prompt's line is ended after the unseen typing.
  EXPECT_NE(run.terminal.find(kPasswordPrompt + "\r\n"), std::string::npos) << run.terminal;
  EXPECT_TRUE(Contains(Methods(sandbox_->Events()), "auth.checkPassword"));

  // --password given, even empty, is used as it is: no prompt.
  AuthRun given = Auth({"--phone", kTwoStep, "--password", ""}, {{kPrompt, "22222\n"}},
                       dir_ + "/given/session.json");
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.FatalError(), kChain + "sign in with password: invalid password");
  EXPECT_EQ(given.terminal.find("Enter password"), std::string::npos) << given.terminal;
}

// Ctrl-C, SIGTERM or SIGHUP while the password is typed unseen: the terminal gets its echo back
// before the signal ends the program as it would, and the session file is not made.
TEST_F(LoginTest, SignalsAtThePasswordPromptGiveTheEchoBack) {
  struct Case {
    const char* name;
    Typing atPrompt;
    int signal;
  } cases[] = {
      {"Ctrl-C", {kPasswordPrompt, "\x03"}, SIGINT},
      {"SIGTERM", {kPasswordPrompt, "", {}, SIGTERM}, SIGTERM},
      {"SIGHUP", {kPasswordPrompt, "", {}, SIGHUP}, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthRun run = Auth({"--phone", kTwoStep}, {{kPrompt, "22222\n"}, c.atPrompt});
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_TRUE(run.echo);
    EXPECT_FALSE(fs::exists(DefaultSession()));
  }
}

TEST_F(LoginTest, TwoStepPasswordMissingWithoutATerminal) {
  // Standard input is a file holding the code: no prompt for the password, and the empty one
  // that is sent is refused.
  const std::string codeFile = dir_ + "/code";
  std::ofstream(codeFile) << "22222\n";
  RunOptions options;
  options.session = dir_ + "/piped/session.json";
  options.inChild = [codeFile] {
    int in = ::open(codeFile.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::close(in);
  };
  AuthRun run = Auth({"--phone", kTwoStep}, {}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.FatalError(), kChain + "sign in with password: invalid password");
  EXPECT_EQ(run.terminal.find("Enter password"), std::string::npos) << run.terminal;
}

TEST_F(LoginTest, NewRemovesTheOldSession) {
  ExpectLoggedIn(Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}), "Ada");
  std::string oldKeyId = SessionFile(DefaultSession())["Data"]["AuthKeyID"];
  size_t mark = sandbox_->Events().size();

  // The old session was logged in; --new drops it, so a new key is made and the code asked.
  AuthRun run = Auth({"--phone", kPlain, "--new"}, {{kPrompt, "12345\n"}});
  ExpectLoggedIn(run, "Ada");
  std::vector<json> later = sandbox_->Events(mark);
  EXPECT_EQ(Count(later, "key_exchange"), 1u);
  std::string newKeyId = SessionFile(DefaultSession())["Data"]["AuthKeyID"];
  EXPECT_NE(newKeyId, oldKeyId);
}

TEST_F(LoginTest, Failures) {
  std::ofstream(dir_ + "/damaged.json") << "{\"Version\":1,\"Data\":";
  struct Case {
    Case(std::string n, std::vector<std::string> a, std::vector<Typing> t, std::string e,
         bool prefix = false, std::string s = "")
        : name(std::move(n)), args(std::move(a)), typing(std::move(t)), error(std::move(e)),
          prefixOnly(prefix), session(std::move(s)) {}
    std::string name;
    std::vector<std::string> args;
    std::vector<Typing> typing;
    std::string error;  // the whole chain, or its start when `prefixOnly`
    bool prefixOnly;
    std::string session;  // empty: a fresh one
  };
  const std::vector<Case> cases = {
      {"wrong code", {"--phone", kPlain}, {{kPrompt, "54321\n"}},
       kChain + "sign in: sign in: rpcDoRequest: rpc error code 400: PHONE_CODE_INVALID"},
      {"input closed at the prompt", {"--phone", kPlain}, {{kPrompt, "\x04"}},
       kChain + "get code: read code: EOF"},
      {"wrong password", {"--phone", kTwoStep, "--password", "wrong"}, {{kPrompt, "22222\n"}},
       kChain + "sign in with password: invalid password"},
      {"input closed at the password prompt", {"--phone", kTwoStep},
       {{kPrompt, "22222\n"}, {kPasswordPrompt, "\x04"}},
       kChain + "sign in with password: read password: EOF"},
      {"wrong password at the prompt", {"--phone", kTwoStep},
       {{kPrompt, "22222\n"}, {kPasswordPrompt, "hunter3\n"}},
       kChain + "sign in with password: invalid password"},
      {"no account for the number", {"--phone", kNoAccount}, {{kPrompt, "99999\n"}},
       kChain + "confirm TOS: account with provided number does not exist (sign up required)"},
      {"number refused", {"--phone", kBanned}, {},
       kChain + "send code: send code: rpcDoRequest: rpc error code 400: PHONE_NUMBER_BANNED"},
      {"damaged session file", {"--phone", kPlain}, {}, "client error: load: unmarshal: ", true,
       dir_ + "/damaged.json"},
      {"session directory cannot be made", {"--phone", kPlain}, {},
       "mkdir(" + dir_ + "/damaged.json): mkdir " + dir_ + "/damaged.json: Not a directory", false,
       dir_ + "/damaged.json/session.json"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    size_t mark = sandbox_->Events().size();
    std::string session =
        c.session.empty() ? dir_ + "/s" + std::to_string(i) + "/session.json" : c.session;
    const bool existed = fs::exists(session);
    const std::string before = existed ? ReadFile(session) : "";
    AuthRun run = Auth(c.args, c.typing, session);
    EXPECT_EQ(run.status, 1);
    // A login that does not finish leaves the file as it was: absent stays absent.
    EXPECT_EQ(fs::exists(session), existed);
    if (existed) {
      EXPECT_EQ(ReadFile(session), before);
    }
    if (c.prefixOnly) {
      EXPECT_EQ(run.FatalError().rfind(c.error, 0), 0u) << run.FatalError();
    } else {
      EXPECT_EQ(run.FatalError(), c.error);
    }
    EXPECT_EQ(run.Event("Successfully authenticated with Telegram"), nullptr);
    EXPECT_EQ(run.Event("Logged in as"), nullptr);
    std::vector<std::string> methods = Methods(sandbox_->Events(mark));
    EXPECT_FALSE(Contains(methods, "auth.signUp"));
    EXPECT_FALSE(Contains(methods, "help.acceptTermsOfService"));
  }
}

// Standard input from /dev/null, for runs that must not reach the prompt: if one does, it
// ends at once with "read code: EOF" instead of waiting for typing.
void NoInput() {
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
}

TEST_F(LoginTest, AppIdOutOfRangeIsRefusedBeforeConnecting) {
  struct Case {
    std::string flag, shown;
  } cases[] = {
      {"4294967297", "4294967297"}, {"-2147483649", "-2147483649"}, {"0x80000000", "2147483648"}};
  RunOptions options;
  options.inChild = NoInput;
  for (const Case& c : cases) {
    AuthRun run = Auth({"--phone", kPlain, "--app-id", c.flag}, {}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.FatalMessage(), "app-id: " + c.shown + " is outside the signed 32-bit range");
    EXPECT_EQ(run.Event("Authenticate with Telegram"), nullptr);
  }
  EXPECT_EQ(Count(sandbox_->Events(), "connect"), 0u);
}

TEST_F(LoginTest, ClosedStandardDescriptorsAreNotTakenOver) {
  ExpectLoggedIn(Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}), "Ada");

  // Standard output and error closed, events on the console: the connection must not take
  // descriptor 2 and receive the log lines.
  size_t mark = sandbox_->Events().size();
  RunOptions closedOutput;
  closedOutput.debugLog = false;
  closedOutput.inChild = [] {
    ::close(1);
    ::close(2);
  };
  AuthRun again = Auth({"--phone", kPlain}, {}, closedOutput);
  EXPECT_EQ(again.status, 0);
  std::vector<json> later = sandbox_->Events(mark);
  EXPECT_TRUE(Contains(Methods(later), "users.getUsers"));
  for (const json& e : later) EXPECT_NE(e.value("event", ""), "reject") << e.dump();

  // Standard input closed: the prompt meets the end of input, not a descriptor of the program.
  RunOptions closedInput;
  closedInput.session = dir_ + "/fresh/session.json";
  closedInput.inChild = [] { ::close(0); };
  AuthRun fresh = Auth({"--phone", kPlain}, {}, closedInput);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.FatalError(), kChain + "get code: read code: EOF");
}

TEST_F(LoginTest, InputsThatAreNoSessionFileOrCodeFailAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_ + "/large.json";
  std::ofstream(large).close();
  fs::resize_file(large, 2 << 20);
  const std::string load = "client error: load: load: read: ";
  struct Case {
    std::string name, session, error;
    bool zeroInput;  // standard input reads /dev/zero
  } cases[] = {
      {"device as the session file", "/dev/zero", load + "read /dev/zero: not a regular file",
       false},
      {"FIFO as the session file", fifo, load + "read " + fifo + ": not a regular file", false},
      {"session file above 1 MiB", large, load + "read " + large + ": file too large", false},
      {"endless code", dir_ + "/s/session.json",
       kChain + "get code: read code: line longer than 65536 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.session = c.session;
    options.inChild = c.zeroInput ? [] {
      int zero = ::open("/dev/zero", O_RDONLY);
      ::dup2(zero, 0);
      ::close(zero);
    } : NoInput;
    AuthRun run = Auth({"--phone", kPlain}, {}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.FatalError(), c.error);
  }
}

TEST_F(LoginTest, TheSessionFileIsAlwaysPrivate) {
  // A link (as one planted in a shared folder) to an existing file that anyone may read: the
  // key is written with mode 0600 all the same, and the link stays a link.
  const std::string target = dir_ + "/open.json";
  const std::string link = dir_ + "/link.json";
  std::ofstream(target).close();
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  fs::create_symlink(target, link);
  AuthRun run = Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}, link);
  ExpectLoggedIn(run, "Ada");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(SessionFile(target)["Data"]["DC"], 2);
}

TEST_F(LoginTest, ALinkToAnotherUsersFileIsRefused) {
  // Run as root, the test gives the file to nobody; otherwise a file of root serves.
  std::string target = "/etc/passwd";
  if (::geteuid() == 0) {
    target = dir_ + "/theirs.json";
    std::ofstream(target).close();
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string link = dir_ + "/link.json";
  fs::create_symlink(target, link);
  RunOptions options;
  options.session = link;
  options.inChild = NoInput;
  AuthRun run = Auth({"--phone", kPlain}, {}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.FatalError(),
            "client error: load: load: read: " + link + ": link target owned by another user");
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

TEST_F(LoginTest, TemporaryFilesOfKilledRunsAreRemoved) {
  // A run killed while it saved leaves ".session.json.tmp-<pid>-XXXXXX" with a key in it; the
  // next save removes it once that process is gone, and leaves those of running ones alone.
  const std::string folder = home_ + "/.quillpost";
  fs::create_directories(folder);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stale = folder + "/.session.json.tmp-" + std::to_string(gone) + "-Ab3dE9";
  const std::string running =
      folder + "/.session.json.tmp-" + std::to_string(::getpid()) + "-xY7z0Q";
  const std::string other = folder + "/.notes.tmp-" + std::to_string(gone) + "-Ab3dE9";
  for (const std::string& f : {stale, running, other}) std::ofstream(f) << "{\"Version\":1";

  ExpectLoggedIn(Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}), "Ada");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(DefaultSession()));
}

TEST_F(LoginTest, ASessionThatCannotBeSavedFailsTheLogin) {
  // A dangling link into a folder that does not exist: the key could not be kept, so the login
  // ends with the save's error before a code is asked for, and nothing is authorized.
  const std::string link = dir_ + "/link.json";
  fs::create_symlink(dir_ + "/missing/session.json", link);
  size_t mark = sandbox_->Events().size();
  RunOptions options;
  options.session = link;
  options.inChild = NoInput;
  AuthRun run = Auth({"--phone", kPlain}, {}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.FatalError(), "client error: save session: lock " + dir_ +
                                  "/missing/session.json.lock: no such file or directory");
  EXPECT_EQ(run.Event("Successfully authenticated with Telegram"), nullptr);
  EXPECT_FALSE(Contains(Methods(sandbox_->Events(mark)), "auth.sendCode"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(LoginTest, AnOlderRunDoesNotOverwriteANewerLogin) {
  // The older run loads the session, then waits at its prompt while a newer `auth --new` logs
  // another account in. Its connection then breaks when it signs in (on DC 2 only), so it
  // opens a new session and saves again, after the newer login: that save must not put the
  // older key back.
  RestartSandbox(R"({"rules":[{"fault":"transport_error","code":-429,"dc":2,)"
                 R"("method":"auth.signIn","count":1}]})");
  std::promise<void> atPrompt, newerDone;
  std::shared_future<void> newerFinished = newerDone.get_future().share();
  AuthRun older;
  std::thread olderRun([&] {
    older = Auth({"--phone", kPlain}, {{kPrompt, "12345\n", [&] {
                                          atPrompt.set_value();
                                          newerFinished.wait();
                                        }}});
  });
  atPrompt.get_future().wait();
  AuthRun newer = Auth({"--phone", kOnDc4, "--new"}, {{kPrompt, "44444\n"}});
  ExpectLoggedIn(newer, "Grace");
  const json kept = SessionFile(DefaultSession());
  newerDone.set_value();
  olderRun.join();

  EXPECT_EQ(older.status, 1);
  EXPECT_EQ(older.FatalError(),
            "client error: save session: session file changed since it was loaded");
  EXPECT_EQ(older.Event("Successfully authenticated with Telegram"), nullptr);
  json now = SessionFile(DefaultSession());
  EXPECT_EQ(now["Data"]["DC"], 4);
  EXPECT_EQ(now["Data"]["AuthKeyID"], kept["Data"]["AuthKeyID"]);
}

// `auth --new` while a server answers tool calls, as the troubleshooting advice has people do:
// the old login stays in the file, usable, until the new one is done. A tool call in between
// makes no key of its own and writes nothing; afterwards the file holds exactly the key the
// new login logged in, and the tools use it.
TEST_F(LoginTest, NewLoginWhileToolCallsRun) {
  // The first answer of each of the two logins comes 3 s late: the tool call below comes while
  // the new login has neither a login nor a saved session.
  RestartSandbox(R"({"rules":[{"fault":"delay","ms":3000,"method":"help.getConfig","count":2}]})");
  ExpectLoggedIn(Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}), "Ada");
  const size_t mark = sandbox_->Events().size();

  std::vector<std::string> env = BaseEnv(home_);
  for (const auto& e : sandbox_->ClientEnv()) env.push_back(e);
  env.push_back("TG_APP_ID=" + kAppId);
  env.push_back("TG_API_HASH=" + kApiHash);
  auto toolCall = [&] {
    return qp::testing::RunProgram(
        {}, env,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tg_me","arguments":{}}})" "\n",
        static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
  };
  const std::string ada = R"(\"first_name\":\"Ada\")";

  AuthRun renewed;
  std::thread login([&] { renewed = Auth({"--phone", kPlain, "--new"}, {{kPrompt, "12345\n"}}); });
  // Wait until the new login's first request has reached the data centre.
  auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (Count(sandbox_->Events(mark), "key_exchange") == 0 ||
         !Contains(Methods(sandbox_->Events(mark)), "help.getConfig")) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  qp::testing::Outcome during = toolCall();
  login.join();

  EXPECT_EQ(during.status, 0) << during.err;
  EXPECT_NE(during.out.find(ada), std::string::npos) << during.out;
  EXPECT_NE(during.out.find(R"("isError":false)"), std::string::npos) << during.out;
  ExpectLoggedIn(renewed, "Ada");
  std::vector<json> exchanges;
  for (const json& e : sandbox_->Events(mark)) {
    if (e.value("event", "") == "key_exchange") exchanges.push_back(e);
  }
  ASSERT_EQ(exchanges.size(), 1u);  // the new login's key, and no other
  std::string keyId = SessionFile(DefaultSession())["Data"]["AuthKeyID"];
  auto raw = qp::json::Base64Decode(keyId);
  ASSERT_TRUE(raw);
  EXPECT_EQ(qp::HexEncode(*raw), exchanges[0]["auth_key_id"]);
  qp::testing::Outcome after = toolCall();
  EXPECT_NE(after.out.find(ada), std::string::npos) << after.out << after.err;
}

TEST_F(LoginTest, FailedConnectionsAreShownWhileTheLoginKeepsTrying) {
  // The first connections are closed at once; the login keeps trying and says so on the
  // console each time, with the reason and the wait before the next attempt.
  RestartSandbox(R"({"rules":[{"fault":"refuse_connections","count":2}]})");
  const std::string err = dir_ + "/stderr";
  RunOptions console;
  console.debugLog = false;
  console.inChild = [err] {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  };
  AuthRun run = Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}, console);
  EXPECT_EQ(run.status, 0);
  std::istringstream lines(ReadFile(err));
  std::string line;
  std::vector<std::string> warnings;
  while (std::getline(lines, line)) {
    if (line.find(" WRN ") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_FALSE(warnings.empty()) << ReadFile(err);
  static const std::regex form(
      R"(^\d{1,2}:\d\d[AP]M WRN Failed to connect to Telegram error=.+ retry-in=\d+(ms|\.\ds)$)");
  for (const std::string& w : warnings) EXPECT_TRUE(std::regex_match(w, form)) << w;
  EXPECT_NE(ReadFile(err).find(" INF Successfully authenticated with Telegram "),
            std::string::npos);
}

// ---- auth --qr --------------------------------------------------------------------------------

const std::string kOnDc4TwoStep = "+15550004044";  // DC 4, password "hunter4"
const std::string kLinkStart = "tg://login?token=";

// The links shown on the terminal, in order.
std::vector<std::string> Links(const std::string& terminal) {
  static const std::regex link(R"(tg://login\?token=[A-Za-z0-9_-]+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), link);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// The requests of the log as "dc method", in order.
std::vector<std::string> DcMethods(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    if (e.value("event", "") == "request") {
      out.push_back(std::to_string(e.value("dc", 0)) + " " + e.value("method", ""));
    }
  }
  return out;
}

// Standard output of a command ("" when it cannot be run).
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class QrLoginTest : public LoginTest {
 protected:
  // Restarts the sandbox with a phone app that scans for the account `phone` (see the
  // sandbox's qr_login fixture setting).
  void PhoneApp(const std::string& phone, int scanAfterMs, int tokenSeconds,
                const std::string& faults = "") {
    json fixture = json::parse(ReadFile(QP_LOGIN_FIXTURE));
    fixture["qr_login"] = {
        {"phone", phone}, {"scan_after_ms", scanAfterMs}, {"token_seconds", tokenSeconds}};
    const std::string path = dir_ + "/qr-fixture.json";
    std::ofstream(path) << fixture.dump();
    RestartSandbox(faults, path);
  }

  // The token (URL-safe base64) of the sandbox's qr_scan event, "" when nothing was scanned.
  std::string Scanned() const {
    for (const json& e : sandbox_->Events()) {
      if (e.value("event", "") == "qr_scan") return e.value("token", "");
    }
    return "";
  }
};

TEST_F(QrLoginTest, AccountOnDc2ScannedFromTheDrawnCode) {
  PhoneApp(kPlain, 1500, 30);
  AuthRun run = Auth({"--qr"});
  ExpectLoggedIn(run, "Ada");
  json session = SessionFile(DefaultSession());
  EXPECT_EQ(session["Data"]["DC"], 2);
  EXPECT_EQ(ModeOf(DefaultSession()), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/.quillpost"), 0700u);

  // One code, drawn in half blocks with its link below it; the phone scanned that token.
  std::vector<std::string> links = Links(run.terminal);
  ASSERT_EQ(links.size(), 1u) << run.terminal;
  EXPECT_EQ(kLinkStart + Scanned(), links[0]);
  EXPECT_NE(run.terminal.find("Settings \xE2\x86\x92 Devices \xE2\x86\x92 Link Desktop Device"),
            std::string::npos);
  EXPECT_EQ(run.terminal.find("Enter code"), std::string::npos);

  // The drawing is a QR code a reader can scan: rendered to a PNG and read back by zbarimg.
  const std::string screen = dir_ + "/screen.txt", png = dir_ + "/qr.png";
  std::ofstream(screen) << run.terminal;
  const std::string repo = std::string(QP_DATA_DIR) + "/..";
  ASSERT_EQ(std::system(("python3 " + repo + "/scripts/terminal_png.py --qr " + screen + " " + png)
                            .c_str()),
            0);
  EXPECT_EQ(Capture("zbarimg --raw -q " + png), links[0] + "\n");

  // The status check, the export on a session that takes updates (no wrapper), the update
  // pushed when the phone scanned, the export that logs the key in, the greeting.
  std::vector<json> events = sandbox_->Events();
  EXPECT_EQ(DcMethods(events),
            (std::vector<std::string>{"2 help.getConfig", "2 users.getUsers",
                                      "2 auth.exportLoginToken", "2 auth.exportLoginToken",
                                      "2 users.getUsers"}));
  std::vector<std::string> order;
  for (const json& e : events) {
    std::string kind = e.value("event", "");
    if (kind == "update" || e.value("method", "") == "auth.exportLoginToken") {
      order.push_back(kind == "update" ? e.value("update", "") : e.value("method", ""));
    }
    if (e.value("method", "") != "auth.exportLoginToken") continue;
    EXPECT_EQ(e["wrappers"], json::array()) << e.dump();
    EXPECT_NE(e.value("body", "").find("api_id:12345 api_hash:\"" + kApiHash + "\" except_ids:[]"),
              std::string::npos)
        << e.dump();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"auth.exportLoginToken", "updateLoginToken",
                                             "auth.exportLoginToken"}));
}

TEST_F(QrLoginTest, AccountOnDc4WithTwoStepVerification) {
  PhoneApp(kOnDc4TwoStep, 1000, 30);
  AuthRun run = Auth({"--qr", "--password", "hunter4"});
  ExpectLoggedIn(run, "Edsger");
  json session = SessionFile(DefaultSession());
  EXPECT_EQ(session["Data"]["DC"], 4);
  EXPECT_EQ(ModeOf(DefaultSession()), 0600u);

  // DC 2 hands the login over; a new key on DC 4 imports it and checks the password there.
  std::vector<json> events = sandbox_->Events();
  EXPECT_EQ(DcMethods(events),
            (std::vector<std::string>{"2 help.getConfig", "2 users.getUsers",
                                      "2 auth.exportLoginToken", "2 auth.exportLoginToken",
                                      "4 help.getConfig", "4 auth.importLoginToken",
                                      "4 account.getPassword", "4 auth.checkPassword",
                                      "4 users.getUsers"}));
  std::string keyOnDc4;
  for (const json& e : events) {
    if (e.value("event", "") == "key_exchange" && e.value("dc", 0) == 4) {
      keyOnDc4 = e.value("auth_key_id", "");
    }
  }
  ASSERT_FALSE(keyOnDc4.empty());
  for (const json& e : events) {
    if (e.value("dc", 0) == 4 && e.value("event", "") == "request") {
      EXPECT_EQ(e.value("auth_key_id", ""), keyOnDc4);
    }
  }
}

TEST_F(QrLoginTest, ACodeThatExpiresIsReplaced) {
  // Tokens live one to two seconds; the phone scans 3.5 s after the first export, so the
  // first code has expired by then and a newer one is scanned.
  PhoneApp(kPlain, 3500, 1);
  AuthRun run = Auth({"--qr"});
  ExpectLoggedIn(run, "Ada");
  std::vector<std::string> links = Links(run.terminal);
  ASSERT_GE(links.size(), 2u) << run.terminal;
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), links.size());
  EXPECT_EQ(kLinkStart + Scanned(), links.back());
  std::vector<std::string> methods = Methods(sandbox_->Events());
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "auth.exportLoginToken"),
            static_cast<long>(links.size()) + 1);
  EXPECT_EQ(methods.back(), "users.getUsers");
  EXPECT_EQ(SessionFile(DefaultSession())["Data"]["DC"], 2);
}

TEST_F(QrLoginTest, WrongOrMissingPassword) {
  // Without --password the terminal asks for it; an empty line is the missing password.
  const std::vector<std::pair<std::vector<std::string>, std::vector<Typing>>> cases = {
      {{"--qr", "--password", "wrong"}, {}}, {{"--qr"}, {{kPasswordPrompt, "\n"}}}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    PhoneApp(kOnDc4TwoStep, 500, 30);  // a fresh sandbox and phone app for each run
    AuthRun run = Auth(cases[i].first, cases[i].second, dir_ + "/p" + std::to_string(i) + "/session.json");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.FatalError(), kChain + "sign in with password: invalid password");
    EXPECT_EQ(run.Event("Logged in as"), nullptr);
    EXPECT_EQ(run.Event("Successfully authenticated with Telegram"), nullptr);
    EXPECT_EQ(DcMethods(sandbox_->Events()),
              (std::vector<std::string>{"2 help.getConfig", "2 users.getUsers",
                                        "2 auth.exportLoginToken", "2 auth.exportLoginToken",
                                        "4 help.getConfig", "4 auth.importLoginToken",
                                        "4 account.getPassword", "4 auth.checkPassword"}));
  }
}

// A token too long for any QR code: the login says so and ends, instead of waiting for a scan
// of nothing; the key it made never reaches the session file.
TEST_F(QrLoginTest, ATokenTooLongForACodeEndsTheLogin) {
  PhoneApp(kPlain, 60000, 30, R"({"rules":[{"fault":"long_login_token","messages":3000}]})");
  AuthRun run = Auth({"--qr"});
  EXPECT_EQ(run.status, 1);
  const std::string error = kChain + "show login code: the link of 4017 bytes does not fit in a QR code: encode QR code: ";
  EXPECT_EQ(run.FatalError().rfind(error, 0), 0u) << run.FatalError();
  EXPECT_FALSE(fs::exists(DefaultSession()));
}

TEST_F(QrLoginTest, WithPhoneIsAUsageError) {
  AuthRun run = Auth({"--qr", "--phone", kPlain});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.FatalMessage(), "flags \"phone\" and \"qr\" cannot be used together");
  EXPECT_EQ(run.Event("Authenticate with Telegram"), nullptr);
  EXPECT_EQ(Count(sandbox_->Events(), "connect"), 0u);
  EXPECT_FALSE(fs::exists(DefaultSession()));
}

TEST_F(QrLoginTest, AlreadyLoggedInOnlyChecks) {
  PhoneApp(kPlain, 1000, 30);
  ExpectLoggedIn(Auth({"--phone", kPlain}, {{kPrompt, "12345\n"}}), "Ada");
  const json before = SessionFile(DefaultSession());
  size_t mark = sandbox_->Events().size();

  AuthRun run = Auth({"--qr"});
  ExpectLoggedIn(run, "Ada");
  EXPECT_EQ(run.terminal.find(kLinkStart), std::string::npos) << run.terminal;
  std::vector<json> later = sandbox_->Events(mark);
  EXPECT_EQ(Methods(later),
            (std::vector<std::string>{"help.getConfig", "users.getUsers", "users.getUsers"}));
  EXPECT_EQ(Count(later, "key_exchange"), 0u);
  EXPECT_EQ(SessionFile(DefaultSession())["Data"]["AuthKeyID"], before["Data"]["AuthKeyID"]);
}

TEST_F(QrLoginTest, CtrlCEndsTheWaitAtOnce) {
  // Nobody scans (the phone app would wait a minute); Ctrl-C at the terminal ends the run.
  PhoneApp(kPlain, 60000, 30);
  AuthRun run = Auth({"--qr"}, {{kLinkStart, "\x03"}});
  EXPECT_EQ(run.status, -1);  // ended by SIGINT
  EXPECT_EQ(run.Event("Successfully authenticated with Telegram"), nullptr);
  // The key made for the code is not logged in: it never reaches the session file.
  EXPECT_FALSE(fs::exists(DefaultSession()));
}

TEST_F(QrLoginTest, FailedConnectionsAreShown) {
  PhoneApp(kPlain, 1000, 30, R"({"rules":[{"fault":"refuse_connections","count":2}]})");
  const std::string err = dir_ + "/stderr-qr";
  RunOptions console;
  console.debugLog = false;
  console.inChild = [err] {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  };
  AuthRun run = Auth({"--qr"}, {}, console);
  EXPECT_EQ(run.status, 0);
  std::string text = ReadFile(err);
  size_t warnings = 0;
  for (size_t at = 0; (at = text.find(" WRN Failed to connect to Telegram error=", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_GE(warnings, 1u) << text;
  EXPECT_NE(text.find(" INF Successfully authenticated with Telegram "), std::string::npos);
}

}  // namespace
