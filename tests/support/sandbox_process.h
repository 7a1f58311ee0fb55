// The sandbox data centre (quillpost-sandbox) as a child process for tests and benchmarks: started
// in a directory of its own (a fresh temporary one unless given), ready once its ports file
// appears, stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp::testing {

// The default fixture, sandbox/fixtures/default.json.
std::string DefaultSandboxFixture();

struct SandboxOptions {
  std::string fixture;               // --fixture; empty for the default fixture
  std::string faults;                // fault rules as JSON text (written to faults.json); empty for none
  std::vector<std::string> preauth;  // "PHONE:FILE" ("FILE" relative to the directory)
  std::string dcs = "1,2,3,4,5";     // --dcs; empty to leave it out
  // --public-key-out server.pem, --request-log requests.jsonl and one server key shared by
  // every sandbox of this process (so that none spends its start-up generating one).
  bool clientFiles = true;
  std::vector<std::string> args;     // further arguments, after all of the above
  std::string dir;                   // working directory; empty for a fresh temporary one
  std::vector<std::string> env;      // the child's environment; empty to inherit this one's
};

class SandboxProcess {
 public:
  // Starts the sandbox and waits until it is ready or has exited. The binary is
  // `binDir`/sandbox/quillpost-sandbox (the build's own unless given). On failure ok() is false
  // and error() says why.
  explicit SandboxProcess(const SandboxOptions& options);
  SandboxProcess(const std::string& binDir, const SandboxOptions& options);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // What the sandbox wrote to its standard output (sandbox.out) and standard error (sandbox.err).
  std::string Output() const;
  // The ports file's line (the QUILLPOST_TEST_DCS value), and the port of data centre `dc`
  // (0 when it has none).
  const std::string& dcs() const { return dcs_; }
  int Port(int dc) const;
  // The server key file (with clientFiles).
  std::string keyFile() const { return Path("server.pem"); }
  // Points this process's client at the sandbox (QUILLPOST_TEST_DCS, QUILLPOST_TEST_SERVER_KEYS).
  void ExportSeams() const;
  // The same two settings as NAME=VALUE entries for a child's environment.
  std::vector<std::string> ClientEnv() const;
  // Every event of the request log so far (requests.jsonl). A value that does not parse ends
  // the list as a discarded value.
  std::vector<nlohmann::json> Log() const;
  // Sends `sig` (unless it has ended) and waits; then Wait().
  int Stop(int sig = SIGTERM);
  // Waits for the process to end: its exit status, -1 when a signal ended it.
  int Wait();

 private:
  std::string dir_;
  bool ownDir_ = false;
  std::string dcs_;
  std::string error_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace qp::testing
