// Median wall time of each tool call through one quillpost MCP server against the sandbox on
// loopback, beside a bare client run (connect with the stored key, one users.getUsers, close),
// and the CPU time to decode a 100-dialog messages.dialogsSlice and encode the tool's answer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox_process.h"
#include "telegram/connection/client.h"
#include "tl/tl.h"
#include "tools/dialogs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: 30 samples give index 15, the 16th smallest. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User plus system time of this process, all threads together. RUSAGE_SELF leaves out child
// processes, so the server's work is not in it.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A quillpost MCP server as a child process, one request at a time.
class Server {
 public:
  // The pipes are named from the child's side: `in` becomes its standard input and `out` its
  // standard output. Standard error stays shared with this process.
  explicit Server(const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop in[1] above all: while it held a write end of its own input, it could
      // never see end of input there.
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      // putenv stores the pointer itself, so the strings must live until exec; the child's copy of
      // `env` does. The parent's environment is unchanged.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      execl(QP_BIN_DIR "/quillpost", "quillpost", nullptr);
      // Reached only when exec fails. _exit skips the exit handlers and the unflushed stdio
      // buffers inherited from the parent.
      _exit(127);
    }
    // With the parent's copy of out[1] closed, a child that dies makes read return 0 in RoundTrip,
    // instead of blocking it forever.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input comes first, as it is the child's signal to finish; waiting before that
  // could block forever. The answer pipe stays open until the child is gone, so its last writes
  // still have a reader.
  ~Server() {
    close(to_);
    int status;
    waitpid(pid_, &status, 0);
    close(from_);
  }
  // Sends one line and returns the answer line.
  std::string RoundTrip(const std::string& line) {
    std::string request = line + "\n";
    if (write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    // Looks in the buffer before reading, since an earlier read may have brought more than one
    // line. Answers are matched by order and not by id, so the server must write exactly one line
    // per request.
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

qp::tl::Value Peer(int64_t id) { return qp::tl::Value(std::move(qp::tl::Object("peerUser").Set("user_id", id))); }

// A 100-dialog page as Telegram would send it, encoded.
qp::Bytes HundredDialogs() {
  using qp::tl::Object;
  using qp::tl::Value;
  qp::tl::Vector dialogs, messages, users;
  // One number ties the three lists together: dialog 7 has peer user 7, top message 7 and unread
  // count 7 % 3 = 1, so each peer and top message is found in the page.
  for (int64_t i = 1; i <= 100; ++i) {
    Object d("dialog");
    d.Set("peer", Peer(i)).Set("top_message", int32_t(i)).Set("unread_count", int32_t(i % 3));
    d.Set("notify_settings", Value(Object("peerNotifySettings")));
    dialogs.push_back(Value(std::move(d)));
    Object m("message");
    m.Set("id", int32_t(i)).Set("from_id", Peer(i)).Set("peer_id", Peer(i)).Set("date", int32_t(1700000000 + i));
    m.Set("message", "A last message of some thirty words, long enough to be cut at the twentieth one: "
                     "one two three four five six seven eight nine ten eleven twelve thirteen fourteen");
    messages.push_back(Value(std::move(m)));
    Object u("user");
    u.Set("id", i).Set("access_hash", i * 7).Set("first_name", "First " + std::to_string(i));
    u.Set("last_name", "Last").Set("username", "user_" + std::to_string(i));
    users.push_back(Value(std::move(u)));
  }
  Object page("messages.dialogsSlice");
  // The count is larger than the 100 dialogs carried, as in a page of a longer list.
  page.Set("count", int32_t{500}).Set("dialogs", Value(std::move(dialogs)));
  page.Set("messages", Value(std::move(messages))).Set("chats", Value(qp::tl::Vector{}));
  page.Set("users", Value(std::move(users)));
  return *qp::tl::Encode(page);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  qp::testing::SandboxOptions options;
  options.fixture = QP_SANDBOX_FIXTURE;
  options.preauth = {"15550001001:session.json"};
  qp::testing::SandboxProcess sandbox(QP_BIN_DIR, options);
  if (!sandbox.ok()) {
    std::fprintf(stderr, "sandbox: %s\n", sandbox.error().c_str());
    return 1;
  }
  sandbox.ExportSeams();
  const std::string session = sandbox.Path("session.json");

  std::vector<double> bare;
  for (int i = 0; i < runs; ++i) {
    // Each run builds a new client, so each pays for its own connect. The time is taken when
    // RunWith returns, before the client's destructor.
    auto t0 = Clock::now();
    qp::telegram::TelegramClient client(12345, "0123456789abcdef0123456789abcdef", session);
    qp::Status s = client.RunWith([&](const qp::telegram::Context& ctx) -> qp::Status {
      auto self = client.FetchSelf(ctx);
      return self ? qp::Status::Ok() : qp::Status(self.error());
    });
    if (!s) {
      std::fprintf(stderr, "bare run: %s\n", s.error().text.c_str());
      return 1;
    }
    bare.push_back(Ms(Clock::now() - t0));
  }
  const double bareMs = Median(bare);

  // Started after the bare clients are gone, as it uses the same session file. Declared after the
  // sandbox, it is also destroyed first, so the child ends while the sandbox still runs.
  Server server({"TG_APP_ID=12345", "TG_API_HASH=0123456789abcdef0123456789abcdef",
                 "TG_SESSION_PATH=" + session, "QUILLPOST_TEST_DCS=" + sandbox.dcs(),
                 "QUILLPOST_TEST_SERVER_KEYS=" + sandbox.keyFile(), "HOME=" + sandbox.dir()});
  // Waiting for this answer keeps the server's start out of the timed calls.
  server.RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  const struct {
    const char* tool;
    const char* arguments;
    double goal;  // times the bare run; on loopback the resolution's extra round trip is ~0.1 ms
  } calls[] = {
      {"tg_me", "{}", 1.3},
      {"tg_dialogs", "{}", 1.3},
      {"tg_dialog", R"({"name":"grace"})", 1.3},
      {"tg_send", R"({"name":"grace","text":"bench"})", 1.3},
      {"tg_read", R"({"name":"grace"})", 1.3},
  };
  std::printf("%-34s %10s %8s %s\n", "measure", "median", "ratio", "goal");
  std::printf("%-34s %8.2f ms %8s\n", "bare run (users.getUsers)", bareMs, "1.00");
  for (const auto& c : calls) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      // The arguments are pasted in unescaped, so each table entry must be a complete JSON object.
      std::string answer = server.RoundTrip(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                                            c.tool + R"(","arguments":)" + c.arguments + "}}");
      times.push_back(Ms(Clock::now() - t0));
      // Checked after the clock is read. The match is on exact text without spaces, and a JSON-RPC
      // error fails it as well as a tool error.
      if (answer.find(R"("isError":false)") == std::string::npos) {
        std::fprintf(stderr, "%s failed: %s\n", c.tool, answer.c_str());
        return 1;
      }
    }
    const double m = Median(times);
    // With a bare median of 2.00 ms, a call of 2.50 ms has ratio 1.25 and meets 1.3, while 2.70 ms
    // gives 1.35 and misses. A miss is only printed; the exit status stays 0.
    std::printf("%-34s %8.2f ms %8.2f <= %.1f %s\n", (std::string("tools/call ") + c.tool).c_str(), m,
                m / bareMs, c.goal, m / bareMs <= c.goal ? "met" : "missed");
  }

  // Encoded once outside the loop, so building the page is not measured.
  const qp::Bytes page = HundredDialogs();
  std::vector<double> cpu;
  size_t answerSize = 0;
  for (int i = 0; i < 200; ++i) {
    const double c0 = CpuSeconds();
    auto decoded = qp::tl::DecodeObject(page);
    const qp::tools::DialogsPage index(*decoded, false);
    std::string json = qp::tools::EncodeDialogsResponse(index.Info(), index.Offset());
    // Read before the decoded objects and the answer go out of scope, so freeing them is not
    // counted.
    cpu.push_back((CpuSeconds() - c0) * 1000);
    answerSize = json.size();
  }
  std::printf("%-34s %8.3f ms %8s < 1 ms %s (%zu bytes in, %zu out)\n", "decode 100 dialogs + encode answer",
              Median(cpu), "", Median(cpu) < 1 ? "met" : "missed", page.size(), answerSize);
  return 0;
}
