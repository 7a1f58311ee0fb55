/*
 * Starts quillpost-sandbox with fork and exec, learns the addresses it listens on and ends it
 * again. The constructor turns the options into arguments, sends the child's output into files and
 * polls until the ports file exists, the child exits or the guard runs out. What that file holds
 * becomes dcs_, from which Port, ExportSeams and ClientEnv take their answers. Start failures it
 * detects go into error_, so ok() has to be checked first. Stop and Wait share ended_, which keeps
 * a reaped process from being signalled or waited for again.
 */
#include "sandbox_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "os/file.h"

namespace qp::testing {
namespace {

namespace fs = std::filesystem;

// Guards the start against a sandbox that never comes up; nothing depends on its speed.
constexpr auto kStartGuard = std::chrono::seconds(60);

// One server key for every sandbox this process starts. Empty when it cannot be made (the
// sandbox then generates its own).
const std::string& SharedKeyFile() {
  // Made once, on the first call. mkstemp reserves the name and creates the file for its owner
  // alone; fopen then truncates that same file and keeps its mode.
  static const std::string path = [] {
    char tmpl[] = "/tmp/qp-client-key-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return std::string();
    close(fd);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    FILE* f = fopen(tmpl, "w");
    bool ok = key && f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) fclose(f);
    EVP_PKEY_free(key);
    if (!ok) {
      unlink(tmpl);
      return std::string();
    }
    return std::string(tmpl);
  }();
  // Constructed after path and so destroyed before it at normal exit, which means path can still
  // be read when the file is deleted.
  static const struct Remove {
    ~Remove() {
      if (!path.empty()) unlink(path.c_str());
    }
  } remove;
  return path;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  // The result has two layers that can each lack a value; either one gives "", so callers cannot
  // tell an unreadable file from an empty one.
  auto text = qp::os::ReadFile(path, std::numeric_limits<size_t>::max());
  return text && *text ? std::move(**text) : std::string();
}

std::string DefaultSandboxFixture() { return QP_SANDBOX_DEFAULT_FIXTURE; }

SandboxProcess::SandboxProcess(const SandboxOptions& options) : SandboxProcess(QP_BIN_DIR, options) {}

SandboxProcess::SandboxProcess(const std::string& binDir, const SandboxOptions& options) {
  if (options.dir.empty()) {
    char tmpl[] = "/tmp/qp-client-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    ownDir_ = true;
  } else {
    dir_ = options.dir;
    std::error_code ec;
    fs::remove(Path("ports"), ec);  // a restart in the same directory waits for the new one
  }
  std::vector<std::string> args = {binDir + "/sandbox/quillpost-sandbox",
                                   "--fixture", options.fixture.empty() ? DefaultSandboxFixture() : options.fixture,
                                   "--ports-file", Path("ports")};
  if (!options.dcs.empty()) args.insert(args.end(), {"--dcs", options.dcs});
  if (options.clientFiles) {
    args.insert(args.end(), {"--public-key-out", keyFile(), "--request-log", Path("requests.jsonl")});
    if (!SharedKeyFile().empty()) args.insert(args.end(), {"--key-file", SharedKeyFile()});
  }
  if (!options.faults.empty()) {
    // The temporary stream closes at the end of this statement, so the rules are written out
    // before the fork.
    std::ofstream(Path("faults.json")) << options.faults;
    args.insert(args.end(), {"--faults", Path("faults.json")});
  }
  for (const std::string& p : options.preauth) {
    size_t colon = p.find(':');
    args.insert(args.end(), {"--preauth", p.substr(0, colon) + ":" + Path(p.substr(colon + 1))});
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  // The pointers are taken only after the last insert, since a growing vector may move its strings
  // and leave them dangling.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = Path("sandbox.out"), err = Path("sandbox.err");
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (env.empty()) {
      execv(argv[0], argv.data());
    } else {
      execve(argv[0], argv.data(), envp.data());
    }
    // _exit skips static destructors, so a child whose exec failed does not delete the key file
    // its parent still uses.
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (!fs::exists(Path("ports"))) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      ended_ = true;
      error_ = "sandbox exited: " + Output();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The child still runs here; the destructor ends it.
      error_ = "sandbox did not start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dcs_ = ReadFile(Path("ports"));
  while (!dcs_.empty() && (dcs_.back() == '\n' || dcs_.back() == '\r')) dcs_.pop_back();
}

SandboxProcess::~SandboxProcess() {
  // The process is ended first so that it writes nothing into a directory being removed. A
  // directory given in the options stays.
  Stop(SIGTERM);
  if (ownDir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string SandboxProcess::Output() const { return ReadFile(Path("sandbox.out")) + ReadFile(Path("sandbox.err")); }

int SandboxProcess::Port(int dc) const {
  const std::string tag = std::to_string(dc) + "=127.0.0.1:";
  size_t at = ("," + dcs_).find("," + tag);
  return at == std::string::npos ? 0 : std::atoi(dcs_.c_str() + at + tag.size());
}

void SandboxProcess::ExportSeams() const {
  setenv("QUILLPOST_TEST_DCS", dcs_.c_str(), 1);
  setenv("QUILLPOST_TEST_SERVER_KEYS", keyFile().c_str(), 1);
}

std::vector<std::string> SandboxProcess::ClientEnv() const {
  return {"QUILLPOST_TEST_DCS=" + dcs_, "QUILLPOST_TEST_SERVER_KEYS=" + keyFile()};
}

std::vector<nlohmann::json> SandboxProcess::Log() const {
  std::vector<nlohmann::json> events;
  std::istringstream in(ReadFile(Path("requests.jsonl")));
  for (;;) {
    in >> std::ws;
    if (in.peek() == EOF) break;
    nlohmann::json value;
    try {
      in >> value;
    } catch (const nlohmann::json::exception&) {
      events.push_back(nlohmann::json(nlohmann::json::value_t::discarded));
      break;
    }
    events.push_back(std::move(value));
  }
  return events;
}

int SandboxProcess::Stop(int sig) {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
  return Wait();
}

int SandboxProcess::Wait() {
  if (pid_ > 0 && !ended_) {
    waitpid(pid_, &status_, 0);
    ended_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace qp::testing
