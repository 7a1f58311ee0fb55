// The search tool end to end: the test build as an MCP server against the sandbox's search
// fixture (sandbox/fixtures/search.json). Dates are shown, and taken, in India's time zone.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "sandbox_process.h"

namespace {

using nlohmann::json;
using qp::testing::Outcome;
using qp::testing::SandboxOptions;
using qp::testing::SandboxProcess;

// Limits each RunProgram run in Search. Walk's LiveServer is built without it and falls back on
// its own default.
constexpr int kHangGuardMs = 120000;
constexpr const char* kSam = "15550006001";
constexpr const char* kAda = "15550001001";  // the demo account
// Every dialog of the fixture but Hal's (user 6004), each named in another form.
constexpr const char* kAllowAllButHal =
    "TG_ALLOW=grace_green, @dev_room, https://t.me/bob_builder, build_news, chat(6101), +1 555 000 6005";
// The tool errors expected below begin with this. Errors found in the arguments alone follow it
// directly, as "query is empty" does; those met while a name is resolved, checked against the
// allow list or searched have "callback: " in between.
const std::string kError = "handler returned an error: failed to search messages: ";
constexpr const char* kInitialize =
    R"J({"jsonrpc":"2.0","id":999,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})J";

// One call's answer. A call that got none keeps these defaults, so its empty text fails the
// comparison with the expected one.
struct Seen {
  std::string text;
  bool isError = false;
};

using qp::testing::LiveServer;

// Start has to run first in a test, since Env and Bodies use sandbox_, which is null until then.
// One sandbox then serves every server process the test starts, through Search (one process per
// batch of calls) or Walk (one per sequence of pages), so its request log grows over the whole
// test.
class SearchE2E : public ::testing::Test {
 protected:
  void Start(std::string faults = "", const char* fixture = QP_SEARCH_FIXTURE, const char* phone = kSam) {
    SandboxOptions options;
    options.fixture = fixture;
    options.faults = std::move(faults);
    // The session file named here is the one Env passes as TG_SESSION_PATH, which ties the server
    // under test to the account of `phone`.
    options.preauth.push_back(std::string(phone) + ":session.json");
    sandbox_ = std::make_unique<SandboxProcess>(QP_BIN_DIR, options);
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->error();
  }

  std::vector<std::string> Env(const std::vector<std::string>& extraEnv) const {
    // The child gets these variables and nothing from the test's own environment. In TZ the offset
    // counts westward, so IST-5:30 is five and a half hours ahead of UTC: 1700332200, which is
    // 18:30 UTC on 18 November 2023, is midnight at the start of the 19th there.
    std::vector<std::string> env = {
        "TG_APP_ID=12345", "TG_API_HASH=0123456789abcdef0123456789abcdef",
        "TG_SESSION_PATH=" + sandbox_->Path("session.json"), "QUILLPOST_TEST_DCS=" + sandbox_->dcs(),
        "QUILLPOST_TEST_SERVER_KEYS=" + sandbox_->keyFile(), "TZ=IST-5:30", "NO_COLOR=1",
        "HOME=" + sandbox_->dir()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }

  // Initialize and every call of tg_search at once into one server; the answers by call.
  std::vector<Seen> Search(const std::vector<json>& calls, const std::vector<std::string>& extraEnv = {}) {
    std::string input = std::string(kInitialize) + "\n";
    // The index in `calls` serves as the request id, so answers can come back in any order. The
    // 999 of kInitialize has to stay beyond the last index, or its answer would be taken for a
    // call's.
    for (size_t i = 0; i < calls.size(); ++i) {
      json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                      {"params", {{"name", "tg_search"}, {"arguments", calls[i]}}}};
      input += request.dump() + "\n";
    }
    Outcome o = qp::testing::RunProgram({}, Env(extraEnv), input, kHangGuardMs);
    // RunProgram closes the input after the last request; the server is expected to answer what it
    // was sent and exit with 0, even when calls ended in tool errors.
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<Seen> seen(calls.size());
    size_t start = 0;
    for (size_t end; (end = o.out.find('\n', start)) != std::string::npos; start = end + 1) {
      json line = json::parse(o.out.substr(start, end - start));
      // Indexing a missing "id" yields null, which is_number turns down, so a line without an id
      // is passed over, as are the answer to initialize and protocol errors that have no result.
      if (!line["id"].is_number() || line["id"].get<size_t>() >= calls.size() || !line.contains("result")) continue;
      const json& result = line["result"];
      seen.at(line["id"].get<size_t>()) = {result["content"][0]["text"].get<std::string>(),
                                           result["isError"].get<bool>()};
    }
    return seen;
  }

  // Follows the offset tokens of `call` to the last page in one server: every page's
  // "dialog:id" list.
  std::vector<std::vector<std::string>> Walk(json call, const std::vector<std::string>& extraEnv = {}) {
    // One process has to serve every page, since a token is refused by another one. The destructor
    // closes its input and waits for it to end, so this server sends no further requests once Walk
    // has returned.
    LiveServer server(Env(extraEnv));
    server.Ask(kInitialize);
    std::vector<std::vector<std::string>> pages;
    // Ten pages are a bound against tokens that never run out; the longest walk below takes three.
    for (int page = 0; page < 10; ++page) {
      json request = {{"jsonrpc", "2.0"}, {"id", page}, {"method", "tools/call"},
                      {"params", {{"name", "tg_search"}, {"arguments", call}}}};
      json result = json::parse(server.Ask(request.dump()))["result"];
      const std::string text = result["content"][0]["text"].get<std::string>();
      EXPECT_FALSE(result["isError"].get<bool>()) << text;
      if (result["isError"].get<bool>()) break;
      json answer = json::parse(text);
      pages.emplace_back();
      for (const json& m : answer["messages"]) {
        pages.back().push_back(m["dialog"].get<std::string>() + ":" + std::to_string(m["id"].get<int64_t>()));
      }
      if (!answer.contains("offset")) break;
      // Only the offset changes; the other arguments go out again as they were, because a token
      // does not carry over to another kind of search.
      call["offset"] = answer["offset"];
    }
    return pages;
  }

  // The bodies of the sandbox's requests of `method`.
  std::vector<std::string> Bodies(const std::string& method) const {
    std::vector<std::string> out;
    for (const json& e : sandbox_->Log()) {
      // value() supplies "" where a field is absent. It throws on anything that is not an object,
      // so a discarded entry from Log fails the test instead of being skipped.
      if (e.value("event", "") == "request" && e.value("method", "") == method) out.push_back(e.value("body", ""));
    }
    return out;
  }

  std::unique_ptr<SandboxProcess> sandbox_;
};

// Both ends are included and the ids fall, as answers list the newest first: Range("dev_room", 5,
// 1) gives dev_room:5 down to dev_room:1, five entries in the form Walk returns.
std::vector<std::string> Range(const std::string& dialog, int from, int downTo) {
  std::vector<std::string> out;
  for (int id = from; id >= downTo; --id) out.push_back(dialog + ":" + std::to_string(id));
  return out;
}

TEST_F(SearchE2E, AnswersAndArgumentErrors) {
  Start();
  // Answers are compared as whole strings, so the order of keys and the absence of optional ones
  // are tested too: messages 401 and 301, for instance, carry no "who".
  const struct {
    const char* what;
    json arguments;
    std::string answer;  // the whole text; a tool error's when `error`
    bool error = false;
  } cases[] = {
      {"a word in one dialog", {{"name", "@bob_builder"}, {"query", "BUILD"}},
       R"J({"messages":[{"dialog":"bob_builder","id":501,"who":"bob_builder","from":"Bob Builder","when":"2023-11-19 00:06:40","text":"Can you build it?"}]})J"},
      {"a word across dialogs within two days, both inclusive, newest first",
       {{"query", "build"}, {"since", "2023-11-19"}, {"until", " 2023-11-20 "}},
       R"J({"messages":[)J"
       R"J({"dialog":"grace_green","id":108,"who":"sam_seeker","from":"Sam Seeker","when":"2023-11-20 23:59:59","text":"Build edge: the day's last second"},)J"
       R"J({"dialog":"grace_green","id":107,"who":"grace_green","from":"Grace Green","when":"2023-11-20 00:00:00","text":"Build edge: the day's first second"},)J"
       R"J({"dialog":"grace_green","id":106,"who":"grace_green","from":"Grace Green","when":"2023-11-19 23:59:59","text":"Build edge: the last second before the day"},)J"
       R"J({"dialog":"bob_builder","id":501,"who":"bob_builder","from":"Bob Builder","when":"2023-11-19 00:06:40","text":"Can you build it?"},)J"
       R"J({"dialog":"build_news","id":401,"from":"Build News","when":"2023-11-19 00:05:00","text":"Build 1.0 released"},)J"
       R"J({"dialog":"chat(6101)","id":302,"who":"bob_builder","from":"Bob Builder","when":"2023-11-19 00:03:20","text":"Build club minutes"},)J"
       R"J({"dialog":"chat(6101)","id":301,"from":"Nora","when":"2023-11-19 00:01:40","text":"Next build on Friday"}]})J"},
      {"one day in one dialog", {{"name", "grace_green"}, {"query", "edge"}, {"since", "2023-11-20"}, {"until", "2023-11-20"}},
       R"J({"messages":[)J"
       R"J({"dialog":"grace_green","id":108,"who":"sam_seeker","from":"Sam Seeker","when":"2023-11-20 23:59:59","text":"Build edge: the day's last second"},)J"
       R"J({"dialog":"grace_green","id":107,"who":"grace_green","from":"Grace Green","when":"2023-11-20 00:00:00","text":"Build edge: the day's first second"}]})J"},
      {"every message of a sender", {{"name", "grace_green"}, {"query", ""}, {"from", "sam_seeker"}},
       R"J({"messages":[)J"
       R"J({"dialog":"grace_green","id":108,"who":"sam_seeker","from":"Sam Seeker","when":"2023-11-20 23:59:59","text":"Build edge: the day's last second"},)J"
       R"J({"dialog":"grace_green","id":105,"who":"sam_seeker","from":"Sam Seeker","when":"2023-11-17 00:04:00","text":"Building the installer now"},)J"
       R"J({"dialog":"grace_green","id":102,"who":"sam_seeker","from":"Sam Seeker","when":"2023-11-17 00:01:00","text":"Rebuild the docs tomorrow"}]})J"},
      {"a sender's words", {{"name", "dev_room"}, {"query", "build #2"}, {"from", "https://t.me/bob_builder"}},
       R"J({"messages":[)J"
       R"J({"dialog":"dev_room","id":24,"who":"bob_builder","from":"Bob Builder","when":"2023-11-18 00:24:00","text":"Build #24 passed"},)J"
       R"J({"dialog":"dev_room","id":22,"who":"bob_builder","from":"Bob Builder","when":"2023-11-18 00:22:00","text":"Build #22 passed"},)J"
       R"J({"dialog":"dev_room","id":20,"who":"bob_builder","from":"Bob Builder","when":"2023-11-18 00:20:00","text":"Build #20 passed"},)J"
       R"J({"dialog":"dev_room","id":2,"who":"bob_builder","from":"Bob Builder","when":"2023-11-18 00:02:00","text":"Build #2 passed"}]})J"},
      {"no match", {{"query", "zebra"}}, R"J({"messages":[]})J"},
      {"a blank query across dialogs", {{"query", " \t"}}, kError + "query is empty", true},
      {"no query in one dialog without a sender", {{"name", "grace_green"}, {"query", ""}}, kError + "query is empty", true},
      {"a sender without a dialog", {{"query", "build"}, {"from", "grace_green"}}, kError + "from is only taken with name", true},
      {"a thread without a dialog", {{"query", "build"}, {"thread", 5}}, kError + "thread is only taken with name", true},
      {"a made-up token", {{"query", "build"}, {"offset", "bm90IGEgdG9rZW4="}}, kError + "invalid offset token", true},
      {"a token that is no base64", {{"query", "build"}, {"offset", "user-6004-222-1700851320"}}, kError + "invalid offset token", true},
      {"a day that the month lacks", {{"query", "build"}, {"since", "2023-02-29"}},
       kError + R"(invalid since: want YYYY-MM-DD, got "2023-02-29")", true},
      {"another date form", {{"query", "build"}, {"until", "20.11.2023"}},
       kError + R"(invalid until: want YYYY-MM-DD, got "20.11.2023")", true},
      {"days the wrong way round", {{"query", "build"}, {"since", "2023-11-21"}, {"until", "2023-11-20"}},
       kError + "since is after until", true},
      {"a name that does not resolve", {{"name", "nobody_here"}, {"query", "build"}},
       kError + "callback: failed to resolve name: resolve: rpcDoRequest: rpc error code 400: USERNAME_NOT_OCCUPIED", true},
      {"a sender that does not resolve", {{"name", "grace_green"}, {"query", "build"}, {"from", "+1 555 000 9999"}},
       kError + R"(callback: failed to resolve from: can't resolve phone "15550009999")", true},
  };
  std::vector<json> calls;
  for (const auto& c : cases) calls.push_back(c.arguments);
  std::vector<Seen> seen = Search(calls);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(seen[i].text, cases[i].answer);
    EXPECT_EQ(seen[i].isError, cases[i].error);
  }
  // What reached Telegram for the first two: exactly the request the arguments describe. The
  // days' bounds are the seconds around them in the local zone, as Telegram's bounds are strict.
  // (The calls ran at once, so their requests are in no set order.)
  auto sent = [&](const std::string& method, const std::string& body) {
    const std::vector<std::string> bodies = Bodies(method);
    return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
  };
  // The query goes out with its capitals kept, and days that were not given become 0.
  EXPECT_TRUE(sent("messages.search",
                   "messages.search{peer:inputPeerUser{user_id:6003 access_hash:96003} q:\"BUILD\" "
                   "filter:inputMessagesFilterEmpty{} min_date:0 max_date:0 offset_id:0 add_offset:0 limit:20 "
                   "max_id:0 min_id:0 hash:0}"));
  // since 2023-11-19 begins at 1700332200 in this zone, so the strict lower bound is one second
  // less. until 2023-11-20 lasts up to 1700505000, the midnight that begins the 21st, and that
  // second serves as the upper bound unchanged. Message 108, sent at 23:59:59, is 1700504999 and
  // falls inside. The blanks around the until argument do no harm.
  EXPECT_TRUE(sent("messages.searchGlobal",
                   "messages.searchGlobal{q:\"build\" filter:inputMessagesFilterEmpty{} min_date:1700332199 "
                   "max_date:1700505000 offset_rate:0 offset_peer:inputPeerEmpty{} offset_id:0 limit:20}"));
  // Argument errors are found before anything is sent.
  EXPECT_EQ(Bodies("messages.searchGlobal").size(), 2u);
  // The two global searches are "build" within its days and "zebra". The four in one dialog are
  // "BUILD", "edge", the sender's empty query and "build #2". The cases whose name or sender does
  // not resolve get past the argument checks but stop before messages.search, so a new case that
  // searches changes these counts.
  EXPECT_EQ(Bodies("messages.search").size(), 4u);
}

TEST_F(SearchE2E, PagingReachesTheEndInBothForms) {
  Start();
  // One dialog: pages of 20 by the last message's id; the last page carries no offset.
  EXPECT_EQ(Walk({{"name", "dev_room"}, {"query", "passed"}}),
            (std::vector<std::vector<std::string>>{Range("dev_room", 25, 6), Range("dev_room", 5, 1)}));

  // Across dialogs: Telegram's rate, peer and id carry each page on to the next.
  std::vector<std::string> all = Range("hal_hidden", 222, 201);
  for (const std::string& m : Range("grace_green", 109, 106)) all.push_back(m);
  for (const char* m : {"bob_builder:501", "build_news:401", "chat(6101):302", "chat(6101):301"}) all.push_back(m);
  for (const std::string& m : Range("dev_room", 25, 1)) all.push_back(m);
  for (const char* m : {"grace_green:105", "grace_green:103", "grace_green:101"}) all.push_back(m);
  std::vector<std::vector<std::string>> pages = Walk({{"query", "build"}});
  // 22 messages of Hal's, 4 of Grace's, 4 single ones, 25 of the dev room and 3 older ones of
  // Grace's make 58, hence pages of 20, 20 and 18. The first page ends at hal_hidden:203, the id
  // that the second request has to carry.
  ASSERT_EQ(pages.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& page : pages) seen.insert(seen.end(), page.begin(), page.end());
  // Comparing the pages joined end to end reveals a message lost or repeated at a page boundary.
  EXPECT_EQ(seen, all);
  // The last message of a page named the next page's start, with its dialog's access hash.
  EXPECT_NE(Bodies("messages.searchGlobal").at(1).find(
                "offset_rate:1700850780 offset_peer:inputPeerUser{user_id:6004 access_hash:96004} offset_id:203"),
            std::string::npos)
      << Bodies("messages.searchGlobal").at(1);

  // A token continues only the kind of search that gave it, in the server that gave it, and
  // one altered character spoils it.
  LiveServer server(Env({}));
  server.Ask(kInitialize);
  auto call = [&](const json& arguments) {
    json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", "tg_search"}, {"arguments", arguments}}}};
    return json::parse(server.Ask(request.dump()))["result"]["content"][0]["text"].get<std::string>();
  };
  // This search has more than one page, so its first answer carries an offset; without one, get
  // would throw on the null.
  std::string token = json::parse(call({{"query", "build"}}))["offset"].get<std::string>();
  EXPECT_EQ(call({{"name", "dev_room"}, {"query", "build"}, {"offset", token}}), kError + "invalid offset token");
  std::string altered = token;
  // The replacement has to differ from what stands there, so an A becomes B and anything else
  // becomes A. The middle is altered because the last characters of a base64 text can be padding
  // or hold bits that decoding drops.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(call({{"query", "build"}, {"offset", altered}}), kError + "invalid offset token");
  EXPECT_EQ(Search({{{"query", "build"}, {"offset", token}}})[0].text, kError + "invalid offset token")
      << "a token of another server process";
}

TEST_F(SearchE2E, AllowListShowsNothingOfOtherDialogs) {
  Start();
  std::vector<std::vector<std::string>> open = Walk({{"query", "build"}});
  // The walk without an allow list names Hal's peer freely. Its server has ended by now, so the
  // log entries from this index on come from servers run with the list.
  const size_t before = sandbox_->Log().size();
  std::vector<std::vector<std::string>> scoped = Walk({{"query", "build"}}, {kAllowAllButHal});
  // The same walk over Telegram's pages; Hal's messages left out, so the first page is empty.
  ASSERT_EQ(scoped.size(), open.size());
  // Pages are filtered, not refilled. Page 0 holds hal_hidden:222 to 203 and becomes empty, page 1
  // loses 202 and 201 and keeps 18, and page 2 stays as it was. An empty page must therefore still
  // carry its offset, or the walk would stop there.
  for (size_t p = 0; p < open.size(); ++p) {
    std::vector<std::string> want;
    for (const std::string& m : open[p]) {
      if (!m.starts_with("hal_hidden:")) want.push_back(m);
    }
    EXPECT_EQ(scoped[p], want) << "page " << p;
  }
  EXPECT_TRUE(scoped[0].empty());

  // His dialog by name is refused before anything about it is asked of Telegram beyond its name.
  std::vector<Seen> refused = Search({{{"name", "hal_hidden"}, {"query", "build"}},
                                      {{"name", "hal_hidden"}, {"query", ""}, {"from", "hal_hidden"}}},
                                     {kAllowAllButHal});
  // The second call also names him as the sender, which makes its empty query valid, so both calls
  // reach the allow list and get the same refusal.
  for (const Seen& s : refused) {
    EXPECT_EQ(s.text, kError + "callback: dialog not allowed: hal_hidden (see TG_ALLOW)");
  }
  // Nothing of his reached an answer, and no request named him but as the paging position.
  EXPECT_EQ(Walk({{"query", "secret plan"}}, {kAllowAllButHal}),
            (std::vector<std::vector<std::string>>{{}, {}}));
  const std::vector<json> log = sandbox_->Log();
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].value("event", "") != "request") continue;
    std::string body = log[i].value("body", "");
    const std::string method = log[i].value("method", "");
    // The only searches by name since `before` were the two refused ones, so messages.search may
    // not appear for any dialog.
    EXPECT_NE(method, "messages.search") << body;
    // The first page ends on a message of Hal's, so the request for the next one has to give his
    // peer as its position. Cutting from offset_peer: up to the closing brace takes out
    // user_id:6004 and also access_hash:96004, which contains the same digits. The rest of the
    // body must not mention him.
    if (size_t at = body.find("offset_peer:"); at != std::string::npos) body.erase(at, body.find('}', at) - at);
    EXPECT_EQ(body.find("6004"), std::string::npos) << body;
  }
}

// In a thread of the demo account: a forum topic, and a channel post's comments (kept in its
// discussion group, searched there by the channel's name and the post's id).
TEST_F(SearchE2E, InAThread) {
  // The threads are in the default sandbox fixture, not the search one, so both the fixture and
  // the account differ from the other tests.
  Start("", QP_SANDBOX_FIXTURE, kAda);
  std::vector<Seen> seen = Search({{{"name", "channel(4003)"}, {"thread", 610}, {"query", "name"}},
                                   {{"name", "channel(4004)"}, {"thread", 701}, {"query", "named"}},
                                   {{"name", "channel(4003)"}, {"thread", 999}, {"query", "name"}}});
  EXPECT_EQ(seen[0].text,
            R"J({"messages":[{"dialog":"channel(4003)","id":612,"who":"grace","from":"Grace Hopper","when":"2023-11-13 23:58:40",)J"
            R"J("text":"Take the name tg_dialogs gives it, such as user(1003).","reply_to":611},)J"
            R"J({"dialog":"channel(4003)","id":611,"from":"Alan","when":"2023-11-13 23:58:30","text":"How do I name a dialog that has no username?"}]})J");
  // The comment replies to the post's copy, the thread's first message: no reply_to, as tg_dialog.
  EXPECT_EQ(seen[1].text,
            R"J({"messages":[{"dialog":"channel(4005)","id":802,"who":"grace","from":"Grace Hopper","when":"2023-11-13 21:13:20",)J"
            R"J("text":"Finally, Alan can be named."}]})J");
  EXPECT_EQ(seen[2].text, kError + "callback: failed to search messages: rpcDoRequest: rpc error code 400: MSG_ID_INVALID");
  // Sorted because the three calls ran at once. Topic 610 is searched in channel 4003 itself,
  // while post 701 of channel 4004 turns into thread 801 of channel 4005. Thread 999 is sent as
  // given, so its MSG_ID_INVALID is the sandbox's reply and not the result of an argument check.
  std::vector<std::string> bodies = Bodies("messages.search");
  std::sort(bodies.begin(), bodies.end());
  const std::string rest = " filter:inputMessagesFilterEmpty{} min_date:0 max_date:0 offset_id:0 add_offset:0 limit:20 max_id:0 min_id:0 hash:0}";
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "messages.search{peer:inputPeerChannel{channel_id:4003 access_hash:8400300300} q:\"name\" top_msg_id:610" + rest,
                        "messages.search{peer:inputPeerChannel{channel_id:4003 access_hash:8400300300} q:\"name\" top_msg_id:999" + rest,
                        "messages.search{peer:inputPeerChannel{channel_id:4005 access_hash:8400500500} q:\"named\" top_msg_id:801" + rest}));
}

TEST_F(SearchE2E, FloodWaitComesBackWithItsSeconds) {
  // SandboxProcess writes the rule to faults.json and passes it with --faults. Its 30 seconds must
  // reappear in the error text, where the caller can read how long to wait.
  Start(R"({"rules":[{"fault":"flood_wait","method":"messages.searchGlobal","seconds":30}]})");
  Seen s = Search({{{"query", "build"}}})[0];
  EXPECT_TRUE(s.isError);
  EXPECT_EQ(s.text, kError + "callback: failed to search messages: rpcDoRequest: rpc error code 420: FLOOD_WAIT (30)");
}

}  // namespace
