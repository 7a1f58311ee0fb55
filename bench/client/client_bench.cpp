// One complete tool-call run of the Telegram client against the sandbox on loopback: restore,
// connect, first request, one users.getUsers, session save, close. Measured with a stored key
// and with a key exchange; prints the median wall time of a run and how much of it is this
// process's CPU time (all its threads; the sandbox runs in its own process).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox_process.h"
#include "telegram/connection/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Where the time of the runs went: until the callback starts (connect, first request, save),
// inside it (users.getUsers), and closing.
struct Phases {
  double ready = 0, request = 0, close = 0;
} phases;

// Runs one client with FetchSelf; true when it ran (a 401 of a fresh key counts as run).
bool OneRun(const std::string& session) {
  auto t0 = Clock::now();
  Clock::time_point t1, t2;
  qp::telegram::TelegramClient client(1, "hash", session);
  client.SetSessionStart(qp::telegram::SessionStart::kMayCreate);  // the fresh runs make a key
  qp::Status s = client.RunWith([&](const qp::telegram::Context& ctx) -> qp::Status {
    t1 = Clock::now();
    auto self = client.FetchSelf(ctx);
    t2 = Clock::now();
    if (!self && !self.error().rpc) return self.error();
    return qp::Status::Ok();
  });
  auto t3 = Clock::now();
  phases.ready += std::chrono::duration<double>(t1 - t0).count();
  phases.request += std::chrono::duration<double>(t2 - t1).count();
  phases.close += std::chrono::duration<double>(t3 - t2).count();
  if (!s) std::fprintf(stderr, "run failed: %s\n", s.error().text.c_str());
  return s.ok();
}

struct Figures {
  double medianMs, p90Ms, cpuShare;
};

Figures Measure(int runs, const std::function<void()>& before, const std::string& session) {
  phases = {};
  std::vector<double> wall;
  double cpu = 0, total = 0;
  for (int i = 0; i < runs; ++i) {
    before();
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    if (!OneRun(session)) std::exit(1);
    double w = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
    total += w;
    wall.push_back(w * 1000);
  }
  std::sort(wall.begin(), wall.end());
  std::printf("  mean phases: ready %.3f ms, request %.3f ms, close %.3f ms\n",
              phases.ready * 1000 / runs, phases.request * 1000 / runs, phases.close * 1000 / runs);
  return {wall[wall.size() / 2], wall[wall.size() * 9 / 10], cpu / total};
}

}  // namespace

// client_bench [RUNS] [DIR]: DIR holds the session files (default: the sandbox's temporary
// directory). The session file is flushed to disk on every save, so the disk under DIR shows
// in the figures; a tmpfs directory such as /dev/shm leaves the protocol alone.
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string dir = argc > 2 ? argv[2] : "";
  qp::testing::SandboxOptions options;
  options.fixture = QP_SANDBOX_FIXTURE;
  options.preauth = {"15550001001:stored.json"};
  qp::testing::SandboxProcess sandbox(QP_BIN_DIR, options);
  if (!sandbox.ok()) {
    std::fprintf(stderr, "sandbox: %s\n", sandbox.error().c_str());
    return 1;
  }
  sandbox.ExportSeams();
  std::string stored = sandbox.Path("stored.json");
  std::string fresh = sandbox.Path("fresh.json");
  if (!dir.empty()) {
    std::string copy = dir + "/qp-bench-stored.json";
    std::FILE* out = std::fopen(copy.c_str(), "w");
    if (!out) return 1;
    std::string text = qp::testing::ReadFile(stored);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    stored = copy;
    fresh = dir + "/qp-bench-fresh.json";
  }

  // Warm-up: schema, OpenSSL and the sandbox's first connections.
  for (int i = 0; i < 5; ++i) OneRun(stored);

  Figures withKey = Measure(runs, [] {}, stored);
  Figures exchange = Measure(std::max(runs / 4, 10), [&] { unlink(fresh.c_str()); }, fresh);
  std::printf("run with a stored key:  median %.3f ms, p90 %.3f ms, own CPU %.0f%% of wall (%d runs)\n",
              withKey.medianMs, withKey.p90Ms, withKey.cpuShare * 100, runs);
  std::printf("run with key exchange:  median %.3f ms, p90 %.3f ms, own CPU %.0f%% of wall (%d runs)\n",
              exchange.medianMs, exchange.p90Ms, exchange.cpuShare * 100, std::max(runs / 4, 10));
  if (!dir.empty()) {
    for (const std::string& path : {stored, fresh}) {
      unlink(path.c_str());
      unlink((path + ".lock").c_str());
    }
  }
  return 0;
}
