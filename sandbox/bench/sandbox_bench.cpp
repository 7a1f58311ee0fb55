// What the sandbox spends on one client run with a stored key: a new connection, the wrapped
// help.getConfig of the connection's first request and users.getUsers([inputUserSelf]).
// The client's messages are encrypted beforehand, so only the server's work is measured.
#include <benchmark/benchmark.h>

#include "test_client.h"
#include "tl/names.h"

namespace qp::sandbox::testing {
namespace {

// Keeps what the client sends instead of delivering it.
class Capture : public Pipe {
 public:
  std::vector<Bytes> sent;
  void Send(BytesView p) override { sent.emplace_back(p); }
  std::optional<Bytes> Receive() override { return std::nullopt; }
};

void BM_RunWithStoredKey(benchmark::State& state) {
  TestEnv env;
  LocalClient keyMaker(env, 2);
  if (!keyMaker.client.Handshake().ok()) {
    state.SkipWithError("key exchange failed");
    return;
  }
  env.world->BindUser(2, crypto::AuthKeyId(keyMaker.client.authKey()), 1001);
  Capture capture;
  MtClient client(capture, 2, TestEnv::Key().pub);
  client.UseKey(keyMaker.client.authKey(), keyMaker.client.salt());
  Bytes first = tl::Encode(Wrapped(tl::Object(tl::names::kHelpGetConfig))).value();
  tl::Object self(tl::names::kUsersGetUsers);
  self.Set(tl::fields::kId, tl::Value(tl::Vector{tl::Value(tl::Object(tl::names::kInputUserSelf))}));
  Bytes second = tl::Encode(self).value();
  constexpr int kRuns = 512;
  for (int i = 0; i < kRuns; ++i) {
    client.NewSession();
    client.Send(first);
    client.Send(second);
  }
  int i = 0;
  for (auto _ : state) {
    Connection conn(env.Dc(2));
    benchmark::DoNotOptimize(conn.OnPayload(capture.sent[2 * i]));
    benchmark::DoNotOptimize(conn.OnPayload(capture.sent[2 * i + 1]));
    i = (i + 1) % kRuns;
  }
}
BENCHMARK(BM_RunWithStoredKey)->Unit(benchmark::kMicrosecond);

void BM_KeyExchange(benchmark::State& state) {
  TestEnv env;
  for (auto _ : state) {
    LocalClient c(env, 2);
    if (!c.client.Handshake().ok()) state.SkipWithError("key exchange failed");
  }
}
BENCHMARK(BM_KeyExchange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qp::sandbox::testing
