/*
 * Runs a real McpServer over pipes and checks the lines it writes to its output and diagnostic
 * ends. Most tests go through Harness, which registers a few tools, sends raw request lines and
 * has two threads draining the answers and diagnostics. The order of use is Start, Send, perhaps
 * NextLine, then Finish, which ends the input and collects what is left. Gate lets a test hold
 * tool calls inside their handler, so that full queues, overtaking and late cancellation can be
 * set up without relying on timing. Tests that need an unread or broken output build their own
 * pipes instead.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "os/file.h"
#include "mcp/test_records.h"

namespace qp::mcp {
namespace {

using test::EchoArguments;
using test::NoArguments;

// Holds waiters until it is opened, or lets a given number of them through.
class Gate {
 public:
  // Counts itself as waiting before it blocks and wakes the others, since AwaitWaiters sleeps on
  // the same condition variable and would otherwise miss the arrival. notify_all is needed because
  // waiters of both kinds share cv_, and notify_one could wake the wrong one.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || passes_ > 0; });
    // A pass is used up by the waiter it lets through; once the gate is open, passes no longer
    // matter and are left alone.
    if (!open_) --passes_;
    --waiting_;
  }
  // Returns once `n` waiters are held.
  void AwaitWaiters(int n) {
    // Sees those held at this moment, not all that ever came, because Wait counts itself out again
    // when it leaves.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Let(int n) {
    std::lock_guard lock(mu_);
    passes_ += n;
    cv_.notify_all();
  }
  // Stays open for good: later calls of Wait return at once, and opening twice does no harm, which
  // the Harness destructor relies on.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards the three values below; cv_ signals a change to whichever of them a waiter watches.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int passes_ = 0;
  int waiting_ = 0;
};

// The threads of this process.
size_t Threads() {
  // Linux lists one directory per thread under /proc/self/task. The count takes in the test's own
  // threads too, so callers compare it with a count taken before Start rather than with a fixed
  // number.
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// ASSERT_EQ needs a function that returns void, and on failure it leaves this helper alone: the
// calling test goes on.
void WriteAll(int fd, std::string_view s) {
  ASSERT_EQ(os::WriteAll(fd, s), 0);
}

// An endpoint over pipes with a few tools; output and diagnostics are drained by threads.
class Harness {
 public:
  // Uses EXPECT rather than ASSERT, since the ASSERT macros return from the function and cannot be
  // used in a constructor. For each pipe, index 0 is the read end and index 1 the write end.
  Harness() {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    inWrite_ = in[1];
    inRead_ = in[0];
    outWrite_ = out[1];
    errWrite_ = err[1];
    // The endpoint reads from the input pipe and writes to the other two. The harness keeps these
    // descriptors as well, because Finish closes them once the endpoint is done.
    server_ = std::make_unique<McpServer>(LineTransport(in[0], out[1], err[1]));
    // The tools/list case expects "slow" before "throw" after "fail", though "throw" is added
    // first, so the list goes by name. A new tool whose name sorts after "fail" changes that
    // expected output.
    EXPECT_TRUE(server_->AddTool("echo", "Echo <name> & text", [](EchoArguments a) -> Result<ToolResult> {
      return ToolResult::Text(a.name + a.text);
    }));
    EXPECT_TRUE(server_->AddTool("fail", "", [](NoArguments) -> Result<ToolResult> {
      return Error("boom \xff <&>");
    }));
    // An exception takes another path than a returned Error: the client gets a protocol error with
    // code -32000, and the text also goes to the diagnostics.
    EXPECT_TRUE(server_->AddTool("throw", "", [](NoArguments) -> Result<ToolResult> {
      throw std::runtime_error("fault <1>");
    }));
    // Captures this, so the harness must outlive its running calls; the destructor sees to that by
    // waiting for the endpoint before any member is destroyed.
    EXPECT_TRUE(server_->AddTool("slow", "", [this](NoArguments) -> Result<ToolResult> {
      gate.Wait();
      return ToolResult::Text("slow done");
    }));
    // Waits until its call is cancelled, then fails as a stopped Telegram request does.
    EXPECT_TRUE(server_->AddTool("cancellable", "", [this](NoArguments, std::stop_token stop) -> Result<ToolResult> {
      // Nothing notifies this local condition variable and its predicate is false throughout, so
      // the stop token alone ends the wait. condition_variable_any is needed because the plain
      // condition_variable has no wait that takes a stop token.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Raised before the wait, which is early enough: a stop requested between the two is still
      // seen, as the wait checks the token first.
      ++cancellable;
      cv.wait(lock, stop, [] { return false; });
      return Error(ErrorKind::kCancelled, "context canceled");
    }));
    // Started in the body, when all members, including mu_ and cv_ declared after the threads, are
    // constructed. Without the drains a full pipe would block the endpoint's writes and then the
    // test.
    outDrain_ = std::thread([this, fd = out[0]] { Drain(fd, true); });
    errDrain_ = std::thread([this, fd = err[0]] { Drain(fd, false); });
  }

  ~Harness() {
    // Opening comes first: a call still held in "slow" would keep WaitUntilDone in Finish from
    // returning. A test that already called Finish has left inWrite_ at -1, and it is not run
    // twice.
    gate.Open();
    if (inWrite_ >= 0) Finish();
  }

  McpServer& server() { return *server_; }
  void Start() { EXPECT_TRUE(server_->Start()); }
  void Send(std::string_view s) { WriteAll(inWrite_, s); }

  // Waits for the next line of output.
  std::string NextLine() {
    // Takes lines in the order they were written and has no time limit, so call it where an answer
    // is due. Lines taken here are no longer among those Finish returns.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty(); });
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Ends input, waits for the endpoint, and returns the remaining output lines (sorted, as
  // answers come in completion order) and everything written as diagnostics.
  std::pair<std::vector<std::string>, std::string> Finish() {
    ::close(inWrite_);
    // Marks the harness as finished for the destructor.
    inWrite_ = -1;
    // Must come before the write ends are closed, since answers may still be on their way. Closing
    // them afterwards gives the drains their end of file; joining the drains before that would
    // block for good.
    server_->WaitUntilDone();
    ::close(outWrite_);
    ::close(errWrite_);
    outDrain_.join();
    errDrain_.join();
    ::close(inRead_);
    // Read without mu_, which is fine here because both drains have been joined.
    std::vector<std::string> rest(lines_.begin(), lines_.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_TRUE(partial_.empty()) << "output not ended by a line feed: " << partial_;
    return {rest, diagnostics_};
  }

  // Public so that tests can hold and release the "slow" calls.
  Gate gate;
  std::atomic<int> cancellable = 0;  // cancellable calls started

 private:
  // Reads until every write end is closed, then closes its own read end, which is why the harness
  // keeps no field for it. Diagnostics are just collected, with no wake-up, since they are read
  // after the join in Finish.
  void Drain(int fd, bool lines) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      if (!lines) {
        diagnostics_.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A read can end in the middle of a line, so the tail waits in partial_. Reading "a\nb" and
      // then "c\n" yields the lines "a" and "bc".
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
  }

  std::unique_ptr<McpServer> server_;
  // Write and read ends still to be closed by Finish; inWrite_ is -1 once that has happened.
  int inWrite_, inRead_, outWrite_, errWrite_;
  std::thread outDrain_, errDrain_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Complete output lines without their line feed, oldest first; mu_ guards them together with the
  // two strings below while the drains run.
  std::deque<std::string> lines_;
  std::string partial_;
  std::string diagnostics_;
};

// The id is spliced in as raw JSON text, so a case can pass the exact digits it wants echoed.
std::string Ping(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})" + "\n";
}
// Has no line feed, as Drain strips it, and holds its keys in alphabetical order, as the endpoint
// writes them here; lines are compared as text, so the order counts.
std::string Pong(std::string_view id) { return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }
// args is raw JSON as well and need not be an object: the cases also pass null and an array.
std::string Call(int id, std::string_view tool, std::string_view args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}\n";
}

// The answer at version 2024-11-05. Name and version stay empty even where an identity is set:
// Revisions expects this same text after calling SetIdentity.
constexpr char kInitialize[] =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":false},)"
    R"("resources":{"listChanged":false},"tools":{"listChanged":false}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"","version":""}}})";

// Sends each input in one piece to a fresh endpoint, ends the input and compares all output and
// diagnostics. Since requests may be answered concurrently, both are compared as sorted lines, and
// this test says nothing about order.
TEST(McpServer, Exchanges) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> output;  // sorted
    std::string diagnostics;
  };
  const Case cases[] = {
      {"ping", Ping("3"), {Pong("3")}, ""},
      {"ids echoed as written", Ping("0") + Ping("-7") + Ping("9223372036854775807") + Ping("-9223372036854775808"),
       {Pong("-7"), Pong("-9223372036854775808"), Pong("0"), Pong("9223372036854775807")}, ""},
      {"initialize at 2024-11-05 or without a version, twice",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
       "\n" R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n",
       {kInitialize, kInitialize}, ""},
      {"any jsonrpc text, other letter case, CR before LF",
       R"({"jsonrpc":"1.0","id":1,"method":"ping"})" "\n" R"({"JSONRPC":"2.0","Id":2,"METHOD":"ping"})" "\r\n",
       {Pong("1"), Pong("2")}, ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":9,"method":"foo/bar"})" "\n",
       {R"({"error":{"code":-32000,"message":"method not found: foo/bar"},"id":9,"jsonrpc":"2.0"})"},
       "no handler for method and no default handler: foo/bar\nerror: method not found: foo/bar\n"},
      {"escaped error text", R"({"jsonrpc":"2.0","id":9,"method":"a<b&c"})" "\n",
       {R"({"error":{"code":-32000,"message":"method not found: a\u003cb\u0026c"},"id":9,"jsonrpc":"2.0"})"},
       "no handler for method and no default handler: a<b&c\nerror: method not found: a<b&c\n"},
      // Control characters from the client never reach standard error raw: each diagnostic
      // stays one line and sends no terminal escape.
      {"control characters in diagnostics",
       R"({"jsonrpc":"2.0","id":9,"method":"a\nb\u001b[2Jc\u0000d\u007f\u009b\r\t\\"})" "\n",
       {R"({"error":{"code":-32000,"message":"method not found: a\nb\u001b[2Jc\u0000d)" "\x7f\xc2\x9b"
        R"(\r\t\\"},"id":9,"jsonrpc":"2.0"})"},
       R"(no handler for method and no default handler: a\nb\x1b[2Jc\x00d\x7f\u009b\r\t\)" "\n"
       R"(error: method not found: a\nb\x1b[2Jc\x00d\x7f\u009b\r\t\)" "\n"},
      {"lines without an answer",
       "\n" "not json\n" "[" + Ping("1").substr(0, Ping("1").size() - 1) + "]\n" +
           R"({"jsonrpc":"2.0","id":{},"method":"ping"})" "\n" R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})" "\n"
           R"({"jsonrpc":"2.0","id":1e0,"method":"ping"})" "\n" R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})" "\n"
           R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
           R"({"jsonrpc":"2.0","id":5,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})" "\n"
           R"({"id":5,"method":"ping"})" "\n" "null\n" R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":7})" "\n"
           + Ping("2"),
       {Pong("2")}, ""},
      // A string id is written back as received, escaped by the writing rules; "1" and 1 are
      // different ids.
      {"string ids",
       R"({"jsonrpc":"2.0","id":"1","method":"ping"})" "\n" + Ping("1") +
           R"({"jsonrpc":"2.0","id":"a<\u00e9\"","method":"tools/call","params":{"name":"echo","arguments":{"name":"x"}}})" "\n"
           R"({"jsonrpc":"2.0","id":"","method":"nope"})" "\n",
       {R"({"error":{"code":-32000,"message":"method not found: nope"},"id":"","jsonrpc":"2.0"})",
        R"({"id":"1","jsonrpc":"2.0","result":{}})",
        R"({"id":"a\u003cé\"","jsonrpc":"2.0","result":{"content":[{"text":"x","type":"text"}],"isError":false}})", Pong("1")},
       "no handler for method and no default handler: nope\nerror: method not found: nope\n"},
      {"unterminated last line", Ping("1") + Ping("2").substr(0, Ping("2").size() - 1), {Pong("1")}, ""},
      {"prompts and resources",
       R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})" "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"resources/list","params":{"cursor":"dGdfbWU="}})" "\n"
       R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"p","arguments":[1]}})" "\n"
       R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"file:///x"}})" "\n"
       R"({"jsonrpc":"2.0","id":5,"method":"prompts/list","params":{"cursor":"!"}})" "\n"
       R"({"jsonrpc":"2.0","id":6,"method":"prompts/get"})" "\n",
       {R"({"error":{"code":-32000,"message":"failed to decode cursor: illegal base64 data at input byte 0"},"id":5,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32000,"message":"failed to unmarshal arguments: unexpected end of JSON input"},"id":6,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32000,"message":"unknown prompt: p"},"id":3,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32000,"message":"unknown resource: file:///x"},"id":4,"jsonrpc":"2.0"})",
        R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})",
        R"({"id":2,"jsonrpc":"2.0","result":{"resources":[]}})"},
       "error: unknown prompt: p\nerror: unknown resource: file:///x\n"
       "error: failed to decode cursor: illegal base64 data at input byte 0\n"
       "error: failed to unmarshal arguments: unexpected end of JSON input\n"},
      {"tool results and tool errors",
       Call(1, "echo", R"({"name":"a\u003c","text":"\"b\"\ud83d\ude00"})") + Call(2, "fail", "{}") + Call(3, "echo", "null") +
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})" "\n" + Call(5, "echo", "[]"),
       {"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"a\\u003c\\\"b\\\"\xF0\x9F\x98\x80\",\"type\":\"text\"}],\"isError\":false}}",
        R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"handler returned an error: boom \ufffd \u003c\u0026\u003e","type":"text"}],"isError":true}})",
        // Arguments null or left out are an empty object.
        R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}],"isError":false}})",
        R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}],"isError":false}})",
        R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"failed to unmarshal arguments: cannot unmarshal array into an object","type":"text"}],"isError":true}})"},
       ""},
      {"unknown tool and a fault in a handler",
       Call(1, "nope", "{}") + Call(2, "throw", "{}") + Ping("3"),
       {R"({"error":{"code":-32000,"message":"fault \u003c1\u003e"},"id":2,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32000,"message":"unknown tool: nope"},"id":1,"jsonrpc":"2.0"})", Pong("3")},
       "error: unknown tool: nope\nerror: fault <1>\n"},
      {"tools/list",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZmFpbA=="}})" "\n",  // after "fail"
       {R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
        R"({"description":"","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{},"type":"object"},"name":"slow"},)"
        R"({"description":"","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{},"type":"object"},"name":"throw"}]}})"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each case, so that no settled version or diagnostic carries over.
    Harness h;
    h.Start();
    h.Send(c.input);
    auto [out, diag] = h.Finish();
    std::vector<std::string> expected = c.output;
    // Sorted here again, so a case in the wrong order still compares correctly.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(out, expected);
    // Diagnostic lines of concurrent requests may come in any order.
    auto sortedLines = [](const std::string& s) {
      std::vector<std::string> v;
      // Cuts at each line feed and steps past it: "b\na\n" gives "b" and "a", then sorted to "a"
      // and "b".
      for (size_t start = 0, nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        v.push_back(s.substr(start, nl - start));
      }
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sortedLines(diag), sortedLines(c.diagnostics));
  }
}

// The versions "initialize" settles, what each shows, and requests of the stateless revision
// beside them: each names its version in params._meta and is answered on its own.
TEST(McpServer, Revisions) {
  // A bare member without braces, to be spliced in as the last entry of a params object.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  // Takes the version as raw JSON, so strings bring their own quotes; that lets a case pass the
  // number 7, which is answered like 2024-11-05.
  auto initialize = [](std::string_view version) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + std::string(version) +
           R"(,"capabilities":{}}})" "\n";
  };
  // Here the version comes without quotes. Unlike kInitialize, this answer carries the
  // instructions, name and version given to SetIdentity.
  auto settled = [](std::string_view version) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false},"tools":{"listChanged":false}},)"
           R"("instructions":"Use them well.","protocolVersion":")" + std::string(version) +
           R"(","serverInfo":{"name":"quillpost","version":"9.9.9"}}})";
  };
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"dGhyb3c="}})" "\n";  // none left
  const std::string listed = R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})";
  // The data of the unsupported version error: the versions newest first, in the same order as in
  // the server/discover answer, and the version that was asked for.
  const std::string supported = R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2099-01-01"})";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> output;  // in the order written
  };
  // The same fault has different codes by era: an unknown tool gives -32000 to a plain request and
  // -32602 to one with _meta. Ping is unknown to stateless requests, and server/discover without
  // _meta is refused, whereas tools/call without it is served the old way. Asking initialize for
  // 2026-07-28 settles 2025-11-25, as the stateless revision cannot be settled that way.
  const Case cases[] = {
      {"2024-11-05 as always, whatever was settled before",
       initialize(R"("2025-06-18")") + initialize(R"("2024-11-05")") + initialize("7"),
       {settled("2025-06-18"), kInitialize, kInitialize}},
      {"a version of the initialize era is taken, any other gets the newest of it",
       initialize(R"("2025-03-26")") + initialize(R"("2025-11-25")") + initialize(R"("2026-07-28")") + initialize(R"("1999-01-01")"),
       {settled("2025-03-26"), settled("2025-11-25"), settled("2025-11-25"), settled("2025-11-25")}},
      {"server/discover",
       R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{)" + meta + "}}\n",
       {R"({"id":"server-discover-probe-1","jsonrpc":"2.0","result":{"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
        R"("capabilities":{"tools":{"listChanged":false}},"instructions":"Use them well.",)"
        R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quillpost","version":"9.9.9"}},"resultType":"complete"}})"}},
      {"stateless requests: complete results, without any initialize",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"dGhyb3c=",)" + meta + "}}\n" +
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"name":"a"},)" + meta + "}}\n",
       {R"({"id":2,"jsonrpc":"2.0","result":{"tools":[],"ttlMs":0,"cacheScope":"private","resultType":"complete"}})",
        R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"a","type":"text"}],"isError":false,"resultType":"complete"}})"}},
      {"stateless errors carry the revision's codes",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})" "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})" "\n"
       R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})" "\n"
       R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{)" + meta + "}}\n" +
           R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope",)" + meta + "}}\n" +
           R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"cursor":"!",)" + meta + "}}\n" +
           R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fail",)" + meta + "}}\n",
       {R"({"error":{"code":-32022,"message":"unsupported protocol version: 2099-01-01","data":)" + supported + R"(},"id":1,"jsonrpc":"2.0"})",
        R"J({"error":{"code":-32602,"message":"invalid params: _meta must hold \"io.modelcontextprotocol/protocolVersion\" (a string) and \"io.modelcontextprotocol/clientCapabilities\" (an object)"},"id":2,"jsonrpc":"2.0"})J",
        R"J({"error":{"code":-32602,"message":"invalid params: _meta must hold \"io.modelcontextprotocol/protocolVersion\" (a string) and \"io.modelcontextprotocol/clientCapabilities\" (an object)"},"id":3,"jsonrpc":"2.0"})J",
        R"({"error":{"code":-32601,"message":"method not found: ping"},"id":4,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":5,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32602,"message":"failed to decode cursor: illegal base64 data at input byte 0"},"id":6,"jsonrpc":"2.0"})",
        R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"handler returned an error: boom \ufffd \u003c\u0026\u003e","type":"text"}],"isError":true,"resultType":"complete"}})"}},
      {"the legacy era keeps its code and its ping beside stateless requests",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})" "\n" + Ping("2"),
       {R"({"error":{"code":-32000,"message":"unknown tool: nope"},"id":1,"jsonrpc":"2.0"})", Pong("2")}},
      {"the version settled governs what follows",
       initialize(R"("2025-06-18")") + R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"name":"a"}}})" "\n",
       {settled("2025-06-18"), R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"a","type":"text"}],"isError":false}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The three values are name, version and instructions; they are set before Start.
    h.server().SetIdentity({"quillpost", "9.9.9", "Use them well."});
    h.Start();
    std::vector<std::string> out;
    // One line at a time, so that the answers come in the order sent.
    for (size_t start = 0, nl; (nl = c.input.find('\n', start)) != std::string::npos; start = nl + 1) {
      h.Send(c.input.substr(start, nl + 1 - start));
      out.push_back(h.NextLine());
    }
    EXPECT_EQ(out, c.output);
    // Catches answers beyond the one expected per line.
    EXPECT_TRUE(h.Finish().first.empty());
  }
}

// A cancelled call ends with "request cancelled", whatever the id's kind; other calls and the
// answers of finished ones are untouched.
TEST(McpServer, CancelledCalls) {
  // One call has a string id and the other a number, so that both kinds are matched by a
  // cancellation.
  Harness h;
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":"s1","method":"tools/call","params":{"name":"cancellable"}})" "\n" +
         Call(2, "cancellable", "{}"));
  while (h.cancellable < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s1","reason":"r"}})" "\n");
  // The first answer being that of "s1" shows that the other call was not stopped along with it.
  EXPECT_EQ(h.NextLine(), R"({"error":{"code":-32000,"message":"request cancelled"},"id":"s1","jsonrpc":"2.0"})");
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})" "\n");
  EXPECT_EQ(h.NextLine(), R"({"error":{"code":-32000,"message":"request cancelled"},"id":2,"jsonrpc":"2.0"})");
  auto [out, diag] = h.Finish();
  EXPECT_TRUE(out.empty());
  // The handler's own text, "context canceled", appears neither here nor in the answers; "request
  // cancelled" takes its place.
  EXPECT_EQ(diag, "error: request cancelled\nerror: request cancelled\n");
}

TEST(McpServer, AnswersInCompletionOrder) {
  Harness h;
  h.Start();
  h.Send(Call(1, "slow", "{}") + Ping("2"));
  // The ping was sent second and is answered first, while the call is still held.
  EXPECT_EQ(h.NextLine(), Pong("2"));
  // The call must be running: one cancelled while still queued never starts.
  h.gate.AwaitWaiters(1);
  // Cancelling the slow call, which finishes anyway, does not stop its answer.
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"r"}})" "\n");
  // This ping follows the cancellation in the input, so its answer shows that the cancellation has
  // been read before the gate opens.
  h.Send(Ping("3"));
  EXPECT_EQ(h.NextLine(), Pong("3"));
  h.gate.Open();
  EXPECT_EQ(h.NextLine(), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"slow done","type":"text"}],"isError":false}})");
  EXPECT_TRUE(h.Finish().first.empty());
}

// Stalled tool calls occupy a bounded set of workers and a bounded queue. A call beyond that is
// refused at once, and nothing else ever waits behind tool calls: pings, tools/list,
// initialize and cancellations are answered while every worker is stalled and the queue full.
TEST(McpServer, BoundedWorkersAndBusyAnswers) {
  Harness h;
  // Taken once the harness exists, so its two drain threads are part of the count.
  const size_t before = Threads();
  const size_t bound = before + 1 + McpServer::kWorkers;  // the reader and the workers
  h.Start();
  // The most calls that can be taken in at once: one in each worker and the rest in the queue.
  const int busy = static_cast<int>(McpServer::kWorkers + McpServer::kQueued);
  // Every worker takes a call first; then the queue fills.
  std::string calls;
  // Sent in two parts. If all went at once, the reader could fill the queue before the workers had
  // taken anything, and calls that should fit would be refused. With 4 workers, say, calls 100 to
  // 103 go first and must be held before the rest follow.
  for (int i = 0; i < busy; ++i) {
    calls += Call(100 + i, "slow", "{}");
    if (i + 1 == static_cast<int>(McpServer::kWorkers)) {
      h.Send(calls);
      calls.clear();
      h.gate.AwaitWaiters(static_cast<int>(McpServer::kWorkers));
    }
  }
  h.Send(calls + Ping("1") + R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"dGhyb3c="}})" "\n");
  // Sorted because the order of these two answers is not part of the test.
  std::vector<std::string> cheap = {h.NextLine(), h.NextLine()};
  std::sort(cheap.begin(), cheap.end());
  EXPECT_EQ(cheap, (std::vector<std::string>{Pong("1"), R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})"}));
  EXPECT_LE(Threads(), bound);

  // Two calls more find no room: each is refused with its own id, and what follows them is
  // answered at once, in the order sent, while every call is still stalled.
  const std::string refused = R"({"error":{"code":-32000,"message":")" + std::string(McpServer::kBusy) + R"("},"id":)";
  h.Send(Call(98, "slow", "{}") + Call(99, "slow", "{}") +
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":100,"reason":"r"}})" "\n" +
         Ping("3") + R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
  EXPECT_EQ(h.NextLine(), refused + R"(98,"jsonrpc":"2.0"})");
  EXPECT_EQ(h.NextLine(), refused + R"(99,"jsonrpc":"2.0"})");
  EXPECT_EQ(h.NextLine(), Pong("3"));
  EXPECT_EQ(h.NextLine(), kInitialize);
  EXPECT_LE(Threads(), bound);

  h.gate.Open();
  auto [out, diag] = h.Finish();
  // The calls that were let in all finish, including number 100: "slow" ignores its cancellation,
  // so its normal result is sent.
  EXPECT_EQ(out.size(), static_cast<size_t>(busy));
  for (const std::string& line : out) EXPECT_NE(line.find("slow done"), std::string::npos) << line;
  const std::string busyLine = "error: " + std::string(McpServer::kBusy) + "\n";
  // The two refusals are the sole diagnostics; stalling and cancelling a call that finishes anyway
  // leave none.
  EXPECT_EQ(diag, busyLine + busyLine);
}

// A client that stops reading its answers holds up its own input: once its output pipe is full
// the endpoint takes no further line, so neither answers nor threads pile up; once it reads
// again, every request is answered.
TEST(McpServer, AClientThatDoesNotReadHoldsUpItsOwnInput) {
  // Built without Harness, whose drain would read the answers that have to pile up here.
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // Set on the test's write end, so a full input pipe shows as EAGAIN instead of blocking the
  // test. The endpoint's read end is not affected.
  ASSERT_EQ(::fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
  McpServer server(LineTransport(in[0], out[1], err[1]));
  ASSERT_TRUE(server.AddTool("echo", "", [](EchoArguments a) -> Result<ToolResult> {
    return ToolResult::Text(a.name);
  }));
  const size_t bound = Threads() + 1 + McpServer::kWorkers;
  ASSERT_TRUE(server.Start());

  // Calls and pings, each line written whole (a pipe takes a short write atomically), until the
  // input has taken nothing for a second.
  constexpr int kGiveUp = 200000;  // far more lines than the pipes can hold
  int sent = 0;
  auto lastTaken = std::chrono::steady_clock::now();
  while (sent < kGiveUp && std::chrono::steady_clock::now() - lastTaken < std::chrono::seconds(1)) {
    // Even numbers are tool calls and odd ones pings, starting with call 0 and ping 1, so both
    // ways of answering meet the full pipe.
    const std::string line = sent % 2 ? Ping(std::to_string(sent)) : Call(sent, "echo", R"({"name":"x"})");
    if (::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      ++sent;
      lastTaken = std::chrono::steady_clock::now();
    } else {
      ASSERT_EQ(errno, EAGAIN);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_LT(sent, kGiveUp) << "the endpoint kept taking input while its answers were not read";
  EXPECT_LE(Threads(), bound);

  size_t answers = 0;
  // Reading has to start before WaitUntilDone, which cannot return while answers are stuck behind
  // the full pipe.
  std::thread reader([&] {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    // One line feed per answer. A plain variable is enough, as the test looks at it after the
    // join.
    answers = static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
  });
  ::close(in[1]);
  // The output's write end is closed after this, both because answers are still being written and
  // because the reader needs the end of file to stop.
  server.WaitUntilDone();
  ::close(out[1]);
  reader.join();
  // A call refused as busy counts as well, since its refusal is also one line.
  EXPECT_EQ(answers, static_cast<size_t>(sent));
  for (int fd : {in[0], out[0], err[0], err[1]}) ::close(fd);
}

TEST(McpServer, WaitsForRequestsTakenBeforeEndOfInput) {
  Harness h;
  h.Start();
  h.Send(Call(1, "slow", "{}") + Ping("2"));
  EXPECT_EQ(h.NextLine(), Pong("2"));  // both requests are taken
  // The slow call ends while, or after, the endpoint sees the end of input; either way its
  // answer is written before WaitUntilDone returns.
  std::thread opener([&] { h.gate.Open(); });
  auto [out, diag] = h.Finish();
  // Joined before the ASSERT below, which may leave the test: destroying a thread that has not
  // been joined ends the process.
  opener.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("slow done"), std::string::npos);
}

TEST(McpServer, LargeAndManyLines) {
  Harness h;
  h.Start();
  std::string big(1 << 20, 'x');  // far beyond one read and one pipe buffer
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += Ping(std::to_string(i));
  // One call of over a megabyte and 200 pings, hence 201 answers. The big one must be put together
  // from many reads, and what follows it must not get lost.
  h.Send(Call(1, "echo", R"({"name":")" + big + R"("})") + burst);
  auto [out, diag] = h.Finish();
  ASSERT_EQ(out.size(), 201u);
  // Finding the text unbroken in exactly one line shows that other answers were not written into
  // the middle of it.
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [&](const std::string& l) { return l.find(big) != std::string::npos; }), 1);
}

TEST(McpServer, NestingDepth) {
  // The message object is one level; params add the rest.
  auto request = [](size_t depth) {
    // For a depth of 3 this gives params [[]]: the object is level one and the two arrays are
    // levels two and three.
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}\n";
  };
  Harness h;
  h.Start();
  // Both requests have id 1 and just one answer is expected: the line at the limit is served and
  // the one a level deeper is dropped without an error answer.
  h.Send(request(json::kMaxDepth) + request(json::kMaxDepth + 1));
  EXPECT_EQ(h.Finish().first, std::vector<std::string>{Pong("1")});
}

TEST(McpServer, StartOnceAndRegisterBefore) {
  Harness h;
  h.Start();
  // The second Start fails and reports why, while the running endpoint stays as it is; the harness
  // still shuts it down normally.
  Status again = h.server().Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "server is already running");
  // Tools have to be added before Start.
  EXPECT_FALSE(h.server().AddTool("late", "", [](NoArguments) -> Result<ToolResult> { return ToolResult{}; }));
}

TEST(McpServer, WriteFailureIsReportedAndServingGoesOn) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ::close(out[0]);  // nobody reads the answers: writing them fails with a broken pipe
  // Writing to a pipe without readers raises SIGPIPE, which by default ends the process. The
  // signal must be ignored or blocked for the write to fail with an error instead.
  McpServer server(LineTransport(in[0], out[1], err[1]));
  ASSERT_TRUE(server.Start());
  // Two requests, so that the second failure shows the endpoint went on after the first.
  WriteAll(in[1], Ping("1") + Ping("2"));
  ::close(in[1]);
  server.WaitUntilDone();
  ::close(err[1]);
  // Read after the fact and without a thread, because the two short lines, 52 bytes together, fit
  // in the pipe. Closing err[1] beforehand is what ends the loop.
  std::string diag;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) diag.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(diag, "error: write: Broken pipe\nerror: write: Broken pipe\n");
  for (int fd : {in[0], out[1], err[0]}) ::close(fd);
}

TEST(McpServer, WaitWithoutStartReturns) {
  // The descriptors are invalid on purpose: without Start there is nothing to read and nothing to
  // wait for.
  McpServer server(LineTransport(-1, -1, -1));
  server.WaitUntilDone();
}

}  // namespace
}  // namespace qp::mcp
