/*
 * Runs the sandbox server as a child process and gives tests its data-centre list, key file path
 * and request log. The constructor makes a temporary directory, forks the server with paths inside
 * it, then polls until the ports file appears; a failure leaves a message in error_, which ok()
 * checks. Parent and child share results through files in that directory, so the destructor stops
 * the child before deleting it.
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

#include "common/file.h"

namespace qp::testing {
namespace {

// Guards the start against a sandbox that never comes up; nothing depends on its speed.
constexpr auto kStartGuard = std::chrono::seconds(60);

// One server key for every sandbox this process starts, so that none spends its start-up
// generating one. Empty when it cannot be made (the sandbox then generates its own).
const std::string& SharedKeyFile() {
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
  // Constructed after path, so destroyed before it at exit, while the string is still valid.
  static const struct Remove {
    ~Remove() {
      if (!path.empty()) unlink(path.c_str());
    }
  } remove;
  return path;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  auto text = qp::file::ReadFile(path, std::numeric_limits<size_t>::max());
  // A failed read gives an empty string, so callers can't tell it from an empty file.
  return text && *text ? std::move(**text) : std::string();
}

SandboxProcess::SandboxProcess(const std::string& binDir, const SandboxOptions& options) {
  char tmpl[] = "/tmp/qp-client-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  std::vector<std::string> args = {binDir + "/sandbox/quillpost-sandbox",
                                   "--fixture", options.fixture,
                                   "--dcs", options.dcs,
                                   "--ports-file", Path("ports"),
                                   "--public-key-out", keyFile(),
                                   "--request-log", Path("requests.jsonl")};
  if (!SharedKeyFile().empty()) args.insert(args.end(), {"--key-file", SharedKeyFile()});
  if (!options.faults.empty()) {
    // The temporary stream closes at the end of this statement, so the rules are on disk before
    // the fork.
    std::ofstream(Path("faults.json")) << options.faults;
    args.insert(args.end(), {"--faults", Path("faults.json")});
  }
  for (const std::string& p : options.preauth) {
    size_t colon = p.find(':');
    // With dir_ "/tmp/qp-client-abc123", "+1555:a.json" becomes
    // "+1555:/tmp/qp-client-abc123/a.json".
    args.insert(args.end(), {"--preauth", p.substr(0, colon) + ":" + Path(p.substr(colon + 1))});
  }
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    int out = open((dir_ + "/sandbox.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips static destructors; exit would run Remove in the child and delete the key file
    // the parent still uses.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (!std::filesystem::exists(Path("ports"))) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal or wait for this pid.
      pid_ = -1;
      error_ = "sandbox exited: " + ReadFile(Path("sandbox.out"));
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // pid_ stays set here, so the destructor still stops the slow child.
      error_ = "sandbox did not start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dcs_ = ReadFile(Path("ports"));
  while (!dcs_.empty() && (dcs_.back() == '\n' || dcs_.back() == '\r')) dcs_.pop_back();
}

SandboxProcess::~SandboxProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void SandboxProcess::ExportSeams() const {
  // Overwrites the variables for the whole process, so the latest call wins.
  setenv("QUILLPOST_TEST_DCS", dcs_.c_str(), 1);
  setenv("QUILLPOST_TEST_SERVER_KEYS", keyFile().c_str(), 1);
}

std::vector<nlohmann::json> SandboxProcess::Log() const {
  std::vector<nlohmann::json> events;
  std::istringstream in(ReadFile(Path("requests.jsonl")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions off, a malformed line becomes a discarded value and stays in the list;
    // callers can test is_discarded().
    events.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return events;
}

}  // namespace qp::testing
