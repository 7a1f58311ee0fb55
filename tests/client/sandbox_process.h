// The sandbox data centre as a child process for tests and benchmarks of the client: started
// in a fresh temporary directory, ready once its ports file appears, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp::testing {

struct SandboxOptions {
  std::string fixture;            // fixture file
  std::string faults;             // fault rules as JSON text; empty for none
  std::vector<std::string> preauth;  // "PHONE:FILE" ("FILE" relative to the directory)
  std::string dcs = "1,2,3,4,5";
};

class SandboxProcess {
 public:
  // `binDir` holds sandbox/quillpost-sandbox. On failure ok() is false and error() says why.
  SandboxProcess(const std::string& binDir, const SandboxOptions& options);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The QUILLPOST_TEST_DCS value and the server key file.
  const std::string& dcs() const { return dcs_; }
  std::string keyFile() const { return Path("server.pem"); }
  // Points this process's client at the sandbox (QUILLPOST_TEST_DCS, QUILLPOST_TEST_SERVER_KEYS).
  void ExportSeams() const;
  // Every event of the request log so far.
  std::vector<nlohmann::json> Log() const;

 private:
  std::string dir_;
  std::string dcs_;
  std::string error_;
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path);

}  // namespace qp::testing
