#include <cstdlib>
#include <optional>

#include "app/commands.h"
#include "app/tool_set.h"
#include "common/test_seam.h"
#include "mcp/server.h"
#include "os/file.h"
#include "os/system.h"
#include "tools/client.h"

namespace qp::app {
namespace {

// Test builds may shorten a call's limits (QUILLPOST_TEST_CONNECT_LIMIT_MS,
// QUILLPOST_TEST_CALL_LIMIT_MS), so that tests of them take seconds, not a minute.
void SetTestLimits([[maybe_unused]] tools::Client& client) {
#ifdef QUILLPOST_TEST_SEAMS
  if (auto v = TestSeamMilliseconds("QUILLPOST_TEST_CONNECT_LIMIT_MS")) client.connectLimit = *v;
  if (auto v = TestSeamMilliseconds("QUILLPOST_TEST_CALL_LIMIT_MS")) client.callLimit = *v;
#endif
}

}  // namespace

Status Serve(const cli::Context& root) {
  const int64_t appId = root.Int("app-id");
  const std::string apiHash = root.String("api-hash");
  const std::string sessionPath = SessionPath(root);
  const bool dry = root.Bool("dry");
  // Only the server keeps a connection: the self-test makes each check on its own.
  const bool keepConnection = root.Bool("keep-connection") && !dry;
  const bool readOnly = root.Bool("read-only");
  QP_TRY(CheckAppId(appId));
  // A wrong entry stops the program here, before any connection: a list that silently let
  // through less or more than written would be worse than none.
  Result<tools::DialogScope> scope = tools::DialogScope::Parse(root.String("allow"));
  QP_TRY(scope, root.FromCommandLine("allow") ? "--allow" : "TG_ALLOW");
  auto proxy = ProxySetting(root);
  QP_TRY(proxy);

  // Only existence is tested here; any kind of entry, a directory included, passes.
  if (os::PathInfo info = os::Inspect(sessionPath, true); !info.exists) {
    return Error(ErrorKind::kIo, "session file not found(" + sessionPath + "): stat " + sessionPath + ": " +
                 os::ErrorText(info.error));
  }

  mcp::McpServer server(mcp::LineTransport(os::kStdin, os::kStdout));
  tools::Client client(appId, apiHash, sessionPath, keepConnection, *proxy);
  client.scope = std::move(*scope);
  SetTestLimits(client);
  const ToolSetOptions options = {.dry = dry, .readOnly = readOnly, .restricted = client.scope.restricted()};
  if (Status set = SetUpTools(server, client, options); !set || dry) return set;

  QP_TRY(server.Start(), "serve");
  // Clients stop a server by closing its input: once it has ended and every request taken
  // has been answered, serving is done.
  server.WaitUntilDone();
  return {};
}

}  // namespace qp::app
