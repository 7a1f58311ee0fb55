// The built program end to end: help screens, exit statuses, log lines, the debug log file
// and serving until standard input ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/file.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Guards against a hang; no test depends on how fast anything is.
constexpr int kHangGuardMs = 60000;

using qp::testing::Outcome;

Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& input = "") {
  return qp::testing::RunProgram(args, env, input, kHangGuardMs);
}

std::string ReadFile(const fs::path& path) {
  auto text = qp::os::ReadFile(path.string(), std::numeric_limits<size_t>::max());
  return text && *text ? std::move(**text) : std::string();
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.empty()); }

  // HOME, NO_COLOR=1 and PATH, plus `extra`; nothing of the caller's TG_* variables.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home_.string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::string RootHelp() const {
    return "NAME:\n"
           "   quillpost - Quillpost server\n"
           "\n"
           "USAGE:\n"
           "   quillpost [global options] [command [command options]]\n"
           "\n"
           "COMMANDS:\n"
           "   auth     Authenticate with Telegram\n"
           "   help, h  Shows a list of commands or help for one command\n"
           "\n"
           "GLOBAL OPTIONS:\n"
           "   --app-id int       Telegram App ID [$TG_APP_ID]\n"
           "   --api-hash string  Telegram API Hash [$TG_API_HASH]\n"
           "   --session string   Path to session file (default: \"" +
           home_.string() + "/.quillpost/session.json\") [$TG_SESSION_PATH]\n"
           "   --allow string     Only these dialogs, comma-separated [$TG_ALLOW]\n"
           "   --read-only        Offer only the tools that read [$TG_READ_ONLY]\n"
           "   --proxy string     Proxy for every connection (socks5://, http:// or an MTProxy link) [$TG_PROXY]\n"
           "   --dry              Test configuration\n"
           "   --keep-connection  Keep the connection to Telegram open between tool calls [$TG_KEEP_CONNECTION]\n"
           "   --version, -v      print the version\n"
           "   --help, -h         show help\n";
  }
  std::string AuthHelp() const {
    return "NAME:\n"
           "   quillpost auth - Authenticate with Telegram\n"
           "\n"
           "USAGE:\n"
           "   quillpost auth [command [command options]]\n"
           "\n"
           "OPTIONS:\n"
           "   --phone string, -p string  Phone number to authenticate with\n"
           "   --password string          Password for 2FA if exists\n"
           "   --new                      Remove old session and create new one\n"
           "   --qr                       Log in by scanning a QR code with the Telegram app\n"
           "   --help, -h                 show help\n"
           "\n"
           "GLOBAL OPTIONS:\n"
           "   --app-id int       Telegram App ID [$TG_APP_ID]\n"
           "   --api-hash string  Telegram API Hash [$TG_API_HASH]\n"
           "   --session string   Path to session file (default: \"" +
           home_.string() + "/.quillpost/session.json\") [$TG_SESSION_PATH]\n"
           "   --proxy string     Proxy for every connection (socks5://, http:// or an MTProxy link) [$TG_PROXY]\n"
           "   --keep-connection  Keep the connection to Telegram open between tool calls [$TG_KEEP_CONNECTION]\n";
  }
  // The short form of a full screen: a sub-command's without its GLOBAL OPTIONS, the root's
  // with its flags under OPTIONS.
  static std::string ShortHelp(std::string full) {
    const std::string global = "\nGLOBAL OPTIONS:\n";
    size_t at = full.find(global);
    if (full.find("\nOPTIONS:\n") != std::string::npos) return full.substr(0, at);
    return full.replace(at, global.size(), "\nOPTIONS:\n");
  }
  qp::testing::TempDir tmp_{"qp-cli"};
  fs::path home_ = tmp_.path();
};

// One console line without colours: "9:05PM FTL message fields...".
::testing::AssertionResult IsConsoleLine(const std::string& line, const std::string& level,
                                         const std::string& rest) {
  static const std::regex time(R"(^(1[0-2]|[1-9]):[0-5][0-9](AM|PM) )");
  std::smatch m;
  if (!std::regex_search(line, m, time)) return ::testing::AssertionFailure() << "no time: " << line;
  std::string tail = line.substr(static_cast<size_t>(m.length(0)));
  if (tail != level + " " + rest + "\n") return ::testing::AssertionFailure() << "line: " << line;
  return ::testing::AssertionSuccess();
}

TEST_F(Program, HelpScreens) {
  const std::vector<std::string> creds = {"TG_APP_ID=1", "TG_API_HASH=h"};
  struct Case {
    std::vector<std::string> args;
    bool withCreds;
    bool auth;  // the auth screen rather than the root's
  } cases[] = {
      {{"--help"}, false, false}, {{"-h"}, false, false},         {{"-help", "auth"}, false, false},
      {{"auth", "--help"}, false, true}, {{"auth", "-h"}, false, true}, {{"help"}, true, false},
      {{"h", "auth"}, true, true},  {{"auth", "help"}, true, true},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args, Env(c.withCreds ? creds : std::vector<std::string>{}));
    EXPECT_EQ(o.status, 0) << c.args[0];
    EXPECT_EQ(o.out, c.auth ? AuthHelp() : RootHelp()) << c.args[0];
    EXPECT_EQ(o.err, "") << c.args[0];
  }
}

// The version needs no settings and wins over a missing or bad one, as help does.
TEST_F(Program, Version) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-v"}, {"-version"}, {"--version=true", "--session", "/nowhere"}, {"-v", "auth"}};
  for (const std::vector<std::string>& args : cases) {
    Outcome o = RunProgram(args, Env({"TG_APP_ID=abc"}));
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, "quillpost " QP_VERSION "\n") << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
}

TEST_F(Program, FailuresAndExitStatuses) {
  const std::string session = (home_ / "missing.json").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string outStart;  // the start of standard output
    std::string errPrefix;  // standard error before the fatal line
    std::string fatal;      // the message of the one fatal console line, "" for none
  } cases[] = {
      // The short help: own flags under OPTIONS, nothing global.
      {{}, {}, 1, ShortHelp(RootHelp()), "", R"(Required flags "app-id, api-hash" not set)"},
      {{"auth"}, {}, 1, ShortHelp(AuthHelp()), "",
       R"(Required flags "phone, app-id, api-hash" not set)"},
      {{"help"}, {}, 1, "NAME:\n   quillpost help - Shows", "", R"(Required flags "app-id, api-hash" not set)"},
      {{"--api-hash", "h"}, {"TG_APP_ID="}, 1, "", "",
       "session file not found(" + home_.string() + "/.quillpost/session.json): stat " + home_.string() +
           "/.quillpost/session.json: No such file or directory"},
      // The version flag is the root's alone.
      {{"auth", "--version"}, {}, 1, "NAME:\n   quillpost auth - Authenticate",
       "Incorrect Usage: flag provided but not defined: -version\n\n", "flag provided but not defined: -version"},
      {{"auth", "--phone"}, {}, 1, "NAME:\n   quillpost auth - Authenticate",
       "Incorrect Usage: flag needs an argument: --phone\n\n", "flag needs an argument: --phone"},
      // Two ways to log in at once: refused before anything else is looked at.
      {{"auth", "--qr", "--phone", "+15550001001"}, {}, 1, "NAME:\n   quillpost auth - Authenticate",
       "Incorrect Usage: flags \"phone\" and \"qr\" cannot be used together\n\n",
       "flags \"phone\" and \"qr\" cannot be used together"},
      {{"--app-id", "1x"}, {}, 1, "NAME:\n   quillpost - Quillpost server\n",
       "Incorrect Usage: invalid value \"1x\" for flag -app-id: parse error\n\n",
       "invalid value \"1x\" for flag -app-id: parse error"},
      {{}, {"TG_APP_ID=abc", "TG_API_HASH=h"}, 1, "", "",
       R"(could not parse "abc" as int64 value from environment variable "TG_APP_ID" for flag app-id: parse error)"},
      {{"help", "nope"}, {"TG_APP_ID=1", "TG_API_HASH=h"}, 3, "", "No help topic for 'nope'\n", ""},
      {{"--app-id=0x10", "--api-hash", "h", "--session", session}, {}, 1, "", "",
       "session file not found(" + session + "): stat " + session + ": No such file or directory"},
      // A session path written "~/..." (as a client's JSON env passes it on) is in the home folder.
      {{}, {"TG_APP_ID=1", "TG_API_HASH=h", "TG_SESSION_PATH=~/missing.json"}, 1, "", "",
       "session file not found(" + session + "): stat " + session + ": No such file or directory"},
      // Telegram's api_id is 32 bits wide: other app IDs are refused, not narrowed.
      {{"--app-id", "4294967297", "--api-hash", "h"}, {}, 1, "", "",
       "app-id: 4294967297 is outside the signed 32-bit range"},
      {{}, {"TG_APP_ID=-2147483649", "TG_API_HASH=h"}, 1, "", "",
       "app-id: -2147483649 is outside the signed 32-bit range"},
      {{"--app-id", "2147483647", "--api-hash", "h", "--session", session}, {}, 1, "", "",
       "session file not found(" + session + "): stat " + session + ": No such file or directory"},
      // A dialog list with an entry that is no dialog name stops the start, naming the setting
      // and the entry; so does a read-only setting that is no boolean.
      {{"--allow", "grace, gr ace", "--session", session}, {"TG_APP_ID=1", "TG_API_HASH=h"}, 1, "", "",
       "--allow: invalid entry \"gr ace\": validate domain: unexpected   at 2"},
      {{"--session", session}, {"TG_APP_ID=1", "TG_API_HASH=h", "TG_ALLOW=grace,,@@x"}, 1, "", "",
       "TG_ALLOW: invalid entry \"@@x\": validate domain: must start with lower letter"},
      {{"--session", session}, {"TG_APP_ID=1", "TG_API_HASH=h", "TG_ALLOW=+"}, 1, "", "",
       "TG_ALLOW: invalid entry \"+\": has no digits"},
      {{"--session", session}, {"TG_APP_ID=1", "TG_API_HASH=h", "TG_READ_ONLY=yes"}, 1, "", "",
       R"(could not parse "yes" as bool value from environment variable "TG_READ_ONLY" for flag read-only: parse error)"},
      // A proxy setting is checked before anything else happens, and shows no password or secret.
      {{"--proxy", "socks5://u:hunter2@h:99999", "--session", session}, {"TG_APP_ID=1", "TG_API_HASH=h"}, 1,
       "", "", "proxy: port 99999 is out of range (1-65535)"},
      {{"auth", "-p", "1"}, {"TG_APP_ID=1", "TG_API_HASH=h", "TG_PROXY=tg://proxy?server=h&port=1&secret=00ff"},
       1, "", "", "proxy: secret of 2 bytes; expected 16 bytes, dd + 16 bytes, or ee + 16 bytes + a domain"},
      // The command line wins over the environment.
      {{"--session", session}, {"TG_APP_ID=1", "TG_API_HASH=h", "TG_SESSION_PATH=/"}, 1, "", "",
       "session file not found(" + session + "): stat " + session + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args, Env(c.env));
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(c.outStart.empty() ? o.out : o.out.substr(0, c.outStart.size()), c.outStart) << label;
    ASSERT_EQ(o.err.substr(0, c.errPrefix.size()), c.errPrefix) << label;
    std::string rest = o.err.substr(c.errPrefix.size());
    if (c.fatal.empty()) {
      EXPECT_EQ(rest, "") << label;
    } else {
      EXPECT_TRUE(IsConsoleLine(rest, "FTL", c.fatal)) << label;
    }
  }
}

TEST_F(Program, FailedLoginIsFatalWithoutConfig) {
  // Root flags after the sub-command, a value that looks like a flag, the hash from the
  // environment; the session directory cannot be made under /dev/null.
  Outcome o = RunProgram({"auth", "--app-id", "5", "-p", "-123", "--session", "/dev/null/x/s.json"},
                         Env({"TG_API_HASH=h"}));
  EXPECT_EQ(o.status, 1);
  std::string first = o.err.substr(0, o.err.find('\n') + 1);
  std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
  EXPECT_TRUE(IsConsoleLine(first, "INF", "Authenticate with Telegram app-id=5 phone=-123 session=/dev/null/x/s.json"));
  EXPECT_NE(last.find(" FTL Failed to authenticate with Telegram error="), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("config="), std::string::npos);
  EXPECT_EQ(o.err.find("Successfully"), std::string::npos);
}

TEST_F(Program, ConsoleColours) {
  struct Case {
    std::vector<std::string> env;
    bool colored;
  } cases[] = {{{"HOME=/"}, true}, {{"HOME=/", "NO_COLOR="}, true}, {{"HOME=/", "NO_COLOR=1"}, false}};
  for (const Case& c : cases) {
    Outcome o = RunProgram({}, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.find('\x1b') != std::string::npos, c.colored) << o.err;
    if (c.colored) {
      EXPECT_NE(o.err.find("\x1b[31mFTL\x1b[0m \x1b[1mRequired flags"), std::string::npos);
    }
  }
}

TEST_F(Program, MissingHome) {
  for (std::vector<std::string> env : {std::vector<std::string>{"NO_COLOR=1"}, {"NO_COLOR=1", "HOME="}}) {
    Outcome o = RunProgram({"--help"}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(IsConsoleLine(o.err, "FTL", R"(Failed to get home dir error="$HOME is not defined")"));
  }
}

TEST_F(Program, DebugLogFile) {
  const fs::path file = home_ / "debug.log";
  Outcome o = RunProgram({}, Env({"TG_DEBUG_LOG=" + file.string()}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");  // nothing reaches the console
  EXPECT_EQ(o.out.rfind("NAME:\n", 0), 0u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::istringstream lines(ReadFile(file));
  std::string line, last;
  std::vector<nlohmann::json> events;
  while (std::getline(lines, line)) {
    events.push_back(nlohmann::json::parse(line));
    last = line;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"level":"info","message":"Enabling debug logging to )" + file.string() +
                                  R"(","time":)" + std::to_string(events[0]["time"].get<int64_t>()) + "}");
  EXPECT_EQ(last.rfind(R"({"level":"fatal","time":)", 0), 0u) << last;
  EXPECT_NE(last.find(R"(,"message":"Required flags \"app-id, api-hash\" not set"})"), std::string::npos);

  // An existing file keeps its mode and its content: events are appended.
  const fs::path existing = home_ / "existing.log";
  std::ofstream(existing) << "old\n";
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  o = RunProgram({"help", "x"}, Env({"TG_DEBUG_LOG=" + existing.string(), "TG_APP_ID=1", "TG_API_HASH=h"}));
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "No help topic for 'x'\n");
  std::string content = ReadFile(existing);
  EXPECT_EQ(content.rfind("old\n{\"level\":\"info\",\"time\":", 0), 0u) << content;
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A FIFO without a reader is not waited for: it cannot be opened.
  const fs::path fifo = home_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  o = RunProgram({"--help"}, Env({"TG_DEBUG_LOG=" + fifo.string()}));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(IsConsoleLine(o.err, "FTL",
                            "Failed to open debug log file error=\"open " + fifo.string() +
                                ": No such device or address\""));

  // A file that cannot be opened is reported on the console.
  o = RunProgram({"--help"}, Env({"TG_DEBUG_LOG=" + (home_ / "no/such/dir.log").string()}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(IsConsoleLine(o.err, "FTL",
                            "Failed to open debug log file error=\"open " + (home_ / "no/such/dir.log").string() +
                                ": No such file or directory\""));
}

TEST_F(Program, ServesUntilInputEnds) {
  // Any kind of entry passes the session check, a directory included.
  const std::vector<std::string> args = {"--app-id", "1", "--api-hash", "h", "--session", home_.string()};
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n";
  Outcome o = RunProgram(args, Env(), input);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  std::istringstream lines(o.out);
  std::string line;
  std::vector<nlohmann::json> ids;
  while (std::getline(lines, line)) {
    nlohmann::json answer = nlohmann::json::parse(line);
    EXPECT_TRUE(answer.contains("result")) << line;
    ids.push_back(answer["id"]);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), nlohmann::json(1)), ids.end()) << o.out;
  EXPECT_NE(std::find(ids.begin(), ids.end(), nlohmann::json(7)), ids.end()) << o.out;

  // With --dry nothing is served: the self-test's outcome decides, standard output stays empty.
  std::vector<std::string> dry = args;
  dry.push_back("--dry");
  o = RunProgram(dry, Env(), input);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find(o.status == 0 ? " INF " : " FTL "), std::string::npos) << o.err;
}

TEST_F(Program, ProcessIsNotDumpable) {
  // A process that is not dumpable leaves no core dump and cannot be read by other processes
  // of its user; the files of its /proc entry then belong to root instead of that user. Run as
  // root, the test starts the program as nobody so that the two differ.
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  std::string bin = QP_BIN_DIR "/quillpost";
  if (user != geteuid()) {
    // A build inside a folder only root may enter (a mktemp -d clone) cannot start as nobody.
    pid_t probe = fork();
    if (probe == 0) {
      bool ok = setgid(user) == 0 && setuid(user) == 0 && access(bin.c_str(), X_OK) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << bin << " is not executable for uid " << user;
  }
  signal(SIGPIPE, SIG_IGN);  // a child that could not start shows as a failed read, not a kill
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    if (geteuid() == 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(126);
    char* argv[] = {bin.data(), const_cast<char*>("--app-id"), const_cast<char*>("1"),
                    const_cast<char*>("--api-hash"), const_cast<char*>("h"),
                    const_cast<char*>("--session"), const_cast<char*>("/"), nullptr};
    char* env[] = {const_cast<char*>("HOME=/"), nullptr};
    execve(argv[0], argv, env);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Once a ping is answered, start-up is over.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  ASSERT_EQ(write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  pollfd p{out[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kHangGuardMs), 1);
  char answer[256];
  EXPECT_GT(read(out[0], answer, sizeof answer), 0);

  struct stat st;
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the process runs as " << user << " and is dumpable";
  close(in[1]);  // end of input: the server ends
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
