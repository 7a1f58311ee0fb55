// The tools end to end: the test build of quillpost as an MCP server (and with --dry)
// against the sandbox data centre. Answers are compared as whole texts; dates are shown in a
// time zone other than UTC.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include <nlohmann/json.hpp>

#include "sandbox_process.h"

namespace {

using nlohmann::json;
using qp::testing::SandboxOptions;
using qp::testing::SandboxProcess;

// Guards against a hang; no test depends on how fast anything is.
constexpr int kHangGuardMs = 120000;
// India's offset has half hours, so a date shown in UTC or with a whole-hour shift is caught.
constexpr const char* kTimeZone = "TZ=IST-5:30";

using qp::testing::Outcome;

// Fixes the hang guard as the last argument, so a test names just the arguments, the environment
// and the text for standard input. With no input given the program gets an empty standard input,
// which suits --dry; server runs pass their JSON-RPC lines here.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& input = "") {
  // The qualified name is needed: inside this namespace an unqualified RunProgram finds the
  // three-parameter wrapper itself and does not look further out.
  return qp::testing::RunProgram(args, env, input, kHangGuardMs);
}

// One tools/call: the tool's name and its arguments.
struct Call {
  std::string tool;
  // A default-constructed json is null, so the explicit object makes a call such as {"tg_me"} go
  // out with "arguments":{} rather than "arguments":null. Where a test gives pairs, as in
  // {{"name", "grace"}}, nlohmann's initializer-list rule turns them into an object too.
  json arguments = json::object();
};

// What the MCP client saw for one call.
struct Seen {
  std::string text;  // the one text item
  bool isError = false;
};

// Fixture that holds one sandbox and the helpers that run quillpost against it. Start has to come
// first: Session, Env, Serve, Count and Bodies all use sandbox_ without a check. The sandbox keeps
// the account state and the request log while quillpost processes come and go, so a test can run
// one process, then another, and see in the log what both of them asked of Telegram.
class ToolsE2E : public ::testing::Test {
 protected:
  // Starts the sandbox with `fixture`, each phone logged in with a session file "<phone>.json".
  void Start(const std::string& fixture, std::vector<std::string> phones, std::string faults = "") {
    SandboxOptions options;
    options.fixture = fixture;
    options.faults = std::move(faults);
    for (const std::string& p : phones) options.preauth.push_back(p + ":" + p + ".json");
    // The new sandbox is built before the assignment drops an earlier one. A test may therefore
    // call Start again in a loop, and each round gets a fresh account state, an empty history of
    // requests and unused fault rules.
    sandbox_ = std::make_unique<SandboxProcess>(QP_BIN_DIR, options);
    // ASSERT macros need a function that returns void, which is why Start reports a sandbox that
    // did not come up through gtest instead of returning a result. The macro leaves Start, not the
    // test that called it.
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->error();
  }
  std::string Session(const std::string& phone) const { return sandbox_->Path(phone + ".json"); }

  // Builds the environment that ties a quillpost process to this sandbox: its data centre
  // addresses, its server keys, the given session file and a home directory inside the sandbox's
  // own directory. The session is a parameter because some tests pass a file that holds no login.
  // Entries in `extra` go after the fixed ones.
  std::vector<std::string> Env(const std::string& session, std::vector<std::string> extra = {}) const {
    // In the POSIX form of TZ the sign is reversed, so IST-5:30 means five and a half hours ahead
    // of UTC. The expected dates in this file depend on it.
    std::vector<std::string> env = {
        "TG_APP_ID=12345", "TG_API_HASH=0123456789abcdef0123456789abcdef",
        "TG_SESSION_PATH=" + session, "QUILLPOST_TEST_DCS=" + sandbox_->dcs(),
        "QUILLPOST_TEST_SERVER_KEYS=" + sandbox_->keyFile(), kTimeZone, "NO_COLOR=1", "HOME=" + sandbox_->dir()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Writes initialize and every call at once into one server, closes its input and collects the
  // answers by id.
  std::vector<Seen> Serve(const std::string& session, const std::vector<Call>& calls,
                          Outcome* outcome = nullptr, const std::vector<std::string>& extraEnv = {}) {
    // The initialize request has the string id "init" while the calls have numeric ids, and that
    // difference is how the loop below tells its answer from theirs. The whole input is written
    // before any answer is read, so the server has to finish the calls it took even though its
    // input has already ended.
    std::string input =
        R"J({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})J"
        "\n"
        R"J({"jsonrpc":"2.0","method":"notifications/initialized"})J"
        "\n";
    for (size_t i = 0; i < calls.size(); ++i) {
      // The id is the call's index, which lets the answers come back in any order and still land
      // in the right place. dump() without an indent escapes line breaks inside strings, so one
      // request stays on one line as the protocol needs.
      json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                      {"params", {{"name", calls[i].tool}, {"arguments", calls[i].arguments}}}};
      input += request.dump() + "\n";
    }
    Outcome o = RunProgram({}, Env(session, extraEnv), input);
    // This function returns a value, so it can't use ASSERT macros. It records failures with
    // EXPECT and ADD_FAILURE and goes on to return a vector that the caller can index.
    EXPECT_EQ(o.status, 0) << o.err;
    // Sized up front so that seen[i] exists for every call even when its answer is missing. Such
    // an entry keeps an empty text and isError false; the separate `answered` flags are what tell
    // a missing answer from an empty one.
    std::vector<Seen> seen(calls.size());
    std::vector<bool> answered(calls.size(), false);
    size_t start = 0;
    // Takes only lines that end in a line feed. A last piece without one is not parsed, and if it
    // was an answer it shows up below as a call without an answer.
    for (size_t end; (end = o.out.find('\n', start)) != std::string::npos; start = end + 1) {
      json line = json::parse(o.out.substr(start, end - start));
      // Skips the answer to initialize, whose id is a string, and any line without an id:
      // operator[] on a non-const object gives null for a missing member, and null is not a
      // number.
      if (!line["id"].is_number()) continue;
      size_t id = line["id"].get<size_t>();
      // A tool that fails still answers with a "result" whose isError is true. A JSON-RPC "error"
      // has no result, so it counts as unexpected here. Tests that expect one, such as those for
      // an unknown tool or a busy server, read the output themselves instead of using Serve.
      if (id >= calls.size() || !line.contains("result")) {
        ADD_FAILURE() << "unexpected answer " << line.dump();
        continue;
      }
      EXPECT_FALSE(answered[id]) << "answered twice: " << id;
      answered[id] = true;
      const json& content = line["result"]["content"];
      EXPECT_EQ(content.size(), 1u) << line.dump();
      // isError has to be in the answer even when the call succeeded: get<bool>() on a missing
      // member throws, and that fails the test.
      seen[id] = {content[0]["text"].get<std::string>(), line["result"]["isError"].get<bool>()};
    }
    // Together with the check for a double answer above, this makes the rule exactly one answer
    // per call.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(answered[i]) << "no answer to call " << i;
    if (outcome) *outcome = o;
    return seen;
  }

  // Starts a new process for the one call, so nothing quillpost holds in memory carries over from
  // an earlier call. What does carry over is the session file and the state of the sandbox. Tests
  // that depend on memory between calls use LiveServer.
  Seen One(const std::string& session, const Call& call) { return Serve(session, {call})[0]; }

  // Methods of the requests that the sandbox received from log entry `from` on.
  std::vector<std::string> MethodsSince(size_t from) const {
    // The caller notes Log().size() before an action and passes it as `from`, which limits the
    // result to the requests made since. Nothing new in the log gives an empty list. value() with
    // a default keeps entries of other kinds, which may lack these members, from throwing.
    std::vector<std::string> out;
    std::vector<json> log = sandbox_->Log();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].value("event", "") == "request") out.push_back(log[i].value("method", ""));
    }
    return out;
  }

  // Events of a kind in the sandbox's request log.
  size_t Count(const std::string& event) const {
    // Reads the log anew on each call, so it can be polled while a server runs. The tests use it
    // with "connect" and "key_exchange"; a count of 0 for the latter shows that no new key was
    // made.
    size_t n = 0;
    for (const json& e : sandbox_->Log()) n += e.value("event", "") == event;
    return n;
  }

  // Requests of `method` that the sandbox received, as their body dumps.
  std::vector<std::string> Bodies(const std::string& method) const {
    // Covers the log from the sandbox's start and keeps its order. A test that wants just the
    // requests of one step compares sizes before and after. Calls that were written together run
    // at once, so their bodies must be sorted before comparing unless they are equal.
    std::vector<std::string> out;
    for (const json& e : sandbox_->Log()) {
      if (e.value("event", "") == "request" && e.value("method", "") == method) {
        out.push_back(e.value("body", ""));
      }
    }
    return out;
  }

  // Null until Start. gtest builds a new fixture object for each test, so drafts, read marks and
  // log entries of one test don't reach the next.
  std::unique_ptr<SandboxProcess> sandbox_;
};

using qp::testing::LiveServer;

// The error text of a failed call, "" when it succeeded.
std::string ErrorOf(const Seen& s) { return s.isError ? s.text : ""; }

// Phone numbers of two accounts in the sandbox fixture. They serve as the login and as the name of
// the session file.
constexpr const char* kAda = "15550001001";
constexpr const char* kAlan = "15550001003";

// A 2024-11-05 session sees the list as it always was; newer clients see more (interop tests).
TEST_F(ToolsE2E, ListsTheToolsWithTheirSchemas) {
  // Runs the program directly because Serve announces a newer protocol version and sends nothing
  // but tools/call.
  Start(QP_SANDBOX_FIXTURE, {kAda});
  std::string input =
      R"J({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})J"
      "\n"
      R"J({"jsonrpc":"2.0","id":2,"method":"tools/list"})J"
      "\n";
  Outcome o = RunProgram({}, Env(Session(kAda)), input);
  ASSERT_EQ(o.status, 0) << o.err;
  // Finds the answer by its opening characters. This works because the keys are written in
  // alphabetical order, so "id" comes first, and it does not depend on whether the initialize
  // answer was written before or after it.
  size_t at = o.out.find(R"J({"id":2,)J");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string schema = R"J("$schema":"https://json-schema.org/draft/2020-12/schema",)J";
  // Compares the text up to the line feed rather than parsed JSON, so a change in the order of
  // keys, of properties or of tools fails as well. Note which schemas have "required": tg_dialog
  // needs a name while tg_read lists none.
  EXPECT_EQ(o.out.substr(at, o.out.find('\n', at) - at),
            R"J({"id":2,"jsonrpc":"2.0","result":{"tools":[)J"
            R"J({"description":"Get messages of telegram dialog (channel, user)","inputSchema":{)J" + schema +
            R"J("properties":{"name":{"type":"string","description":"Name of the dialog"},"offset":{"type":"integer","description":"Offset for continuation"},"thread":{"type":"integer","description":"Topic ID or message ID of a thread"}},"type":"object","required":["name"]},"name":"tg_dialog"},)J"
            R"J({"description":"Get list of telegram dialogs (chats, channels, users)","inputSchema":{)J" + schema +
            R"J("properties":{"offset":{"type":"string","description":"Offset for continuation"},"only_unread":{"type":"boolean","description":"Include only dialogs with unread mark"}},"type":"object"},"name":"tg_dialogs"},)J"
            R"J({"description":"Get current telegram account info","inputSchema":{)J" + schema +
            R"J("properties":{},"type":"object"},"name":"tg_me"},)J"
            R"J({"description":"Mark dialog messages as read (channel, user)","inputSchema":{)J" + schema +
            R"J("properties":{"name":{"type":"string","description":"Name of the dialog"},"thread":{"type":"integer","description":"Topic ID or message ID of a thread"}},"type":"object"},"name":"tg_read"},)J"
            R"J({"description":"Search messages in one dialog or in all dialogs","inputSchema":{)J" + schema +
            R"J("properties":{"query":{"type":"string","description":"Text to search for"},)J"
            R"J("name":{"type":"string","description":"Name of the dialog; all dialogs when absent"},)J"
            R"J("from":{"type":"string","description":"Sender of the messages, named as a dialog (only with name)"},)J"
            R"J("thread":{"type":"integer","description":"Topic ID or message ID of a thread (only with name)"},)J"
            R"J("since":{"type":"string","description":"First day, YYYY-MM-DD (local time)"},)J"
            R"J("until":{"type":"string","description":"Last day, YYYY-MM-DD (local time)"},)J"
            R"J("offset":{"type":"string","description":"Offset for continuation"}},"type":"object","required":["query"]},"name":"tg_search"},)J"
            R"J({"description":"Send draft message to dialog (channel, user)","inputSchema":{)J" + schema +
            R"J("properties":{"name":{"type":"string","description":"Name of the dialog"},"text":{"type":"string","description":"Plain text of the message"},"thread":{"type":"integer","description":"Topic ID or message ID of a thread"},"reply_to":{"type":"integer","description":"ID of the message the draft replies to"}},"type":"object","required":["name","text"]},"name":"tg_send"},)J"
            R"J({"description":"List the topics of a forum group","inputSchema":{)J" + schema +
            R"J("properties":{"name":{"type":"string","description":"Name of the dialog"},"offset":{"type":"string","description":"Offset for continuation"}},"type":"object","required":["name"]},"name":"tg_topics"}]}})J");
}

TEST_F(ToolsE2E, ReadingToolsAnswerExactly) {
  Start(QP_SANDBOX_FIXTURE, {kAda, kAlan});
  // The dialog names come in three forms that a person may paste: with @, as a link with blanks
  // around it and a slash at its end, and as a phone number with separators. Offset 0 in the
  // link's case gives the newest page, the same as no offset.
  auto ada = Serve(Session(kAda), {
      {"tg_me"},
      {"tg_dialogs"},
      {"tg_dialogs", {{"only_unread", true}}},
      {"tg_dialog", {{"name", "@grace"}}},
      {"tg_dialog", {{"name", " https://t.me/quillnews/ "}, {"offset", 0}}},
      {"tg_dialog", {{"name", "+1 555-000-1003"}}},
  });
  // The text inside the answer has its own key order, id first and not alphabetical. Comparing the
  // string keeps that order fixed; comparing parsed objects would not.
  EXPECT_EQ(ada[0].text, R"J({"id":1001,"first_name":"Ada","last_name":"Lovelace","username":"ada_l"})J");
  // A preview is cut after twenty words: the quillnews post has twenty-one, so "twelve" is the
  // last one kept and "..." replaces "words". The closing token is kind, id, top message id and
  // date of the last dialog. Its date 1699890100 is 15:41:40 UTC on 13 November 2023, and with
  // 5:30 added it is the 21:11:40 shown for channel(4004).
  EXPECT_EQ(ada[1].text,
            R"J({"dialogs":[)J"
            R"J({"name":"grace","type":"user","title":"Grace Hopper","last_message":{"who":"Grace Hopper","when":"2023-11-15 03:45:20","text":"Taped it into the log book \u003c3 \u0026 all","is_unread":true}},)J"
            R"J({"name":"quillnews","type":"channel","title":"Quill News","last_message":{"when":"2023-11-15 00:58:20","text":"Quill 1.0 is out: drafts, read marks and one two three four five six seven eight nine ten eleven twelve...","is_unread":true}},)J"
            R"J({"name":"chat(3001)","type":"chat","title":"Book club","last_message":{"who":"Alan","when":"2023-11-14 22:10:00","text":"Next book: Gödel, Escher, Bach"}},)J"
            R"J({"name":"quilldevs","type":"channel","title":"Quill Devs","last_message":{"who":"Grace Hopper","when":"2023-11-14 19:23:20","text":"Build is green"}},)J"
            R"J({"name":"helper_bot","type":"bot","title":"Helper","last_message":{"who":"Helper","when":"2023-11-14 16:36:40","text":"Hello! Send /help."}},)J"
            R"J({"name":"user(1003)","type":"user","title":"Alan","empty":true},)J"
            R"J({"name":"channel(4003)","type":"channel","title":"Quill Forum","forum":true,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:03:30","text":"A dark mode for the log book","is_unread":true}},)J"
            R"J({"name":"channel(4004)","type":"channel","title":"Quill Notes","last_message":{"when":"2023-11-13 21:11:40","media":"photo","is_unread":true}}],)J"
            R"J("offset":"chan-4004-702-1699890100"})J");
  // The filter drops dialogs from the answer, not from the page it was made from, so the token
  // equals that of the unfiltered list. Otherwise paging with the filter would start the next page
  // in another place.
  EXPECT_EQ(ada[2].text,
            R"J({"dialogs":[)J"
            R"J({"name":"grace","type":"user","title":"Grace Hopper","last_message":{"who":"Grace Hopper","when":"2023-11-15 03:45:20","text":"Taped it into the log book \u003c3 \u0026 all","is_unread":true}},)J"
            R"J({"name":"quillnews","type":"channel","title":"Quill News","last_message":{"when":"2023-11-15 00:58:20","text":"Quill 1.0 is out: drafts, read marks and one two three four five six seven eight nine ten eleven twelve...","is_unread":true}},)J"
            R"J({"name":"channel(4003)","type":"channel","title":"Quill Forum","forum":true,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:03:30","text":"A dark mode for the log book","is_unread":true}},)J"
            R"J({"name":"channel(4004)","type":"channel","title":"Quill Notes","last_message":{"when":"2023-11-13 21:11:40","media":"photo","is_unread":true}}],)J"
            R"J("offset":"chan-4004-702-1699890100"})J");
  // Messages run from newest to oldest and the offset is the id of the oldest one shown, here 101.
  // Passing it back asks for messages with smaller ids.
  EXPECT_EQ(ada[3].text,
            R"J({"messages":[)J"
            R"J({"id":103,"who":"grace","from":"Grace Hopper","when":"2023-11-15 03:45:20","text":"Taped it into the log book \u003c3 \u0026 all"},)J"
            R"J({"id":102,"who":"grace","from":"Grace Hopper","when":"2023-11-15 03:44:20","text":"It found a moth."},)J"
            R"J({"id":101,"who":"ada_l","from":"Ada Lovelace","when":"2023-11-15 03:43:20","text":"Did the compiler run?"}],"offset":101})J");
  // A channel post has no sender but its channel; the service message is left out and gives no
  // offset.
  EXPECT_EQ(ada[4].text,
            R"J({"messages":[{"id":202,"from":"Quill News","when":"2023-11-15 00:58:20","text":"Quill 1.0 is out: drafts, read marks and one two three four five six seven eight nine ten eleven twelve words"}],"offset":202})J");
  // A contact found by the digits of the phone number; Alan has no username.
  EXPECT_EQ(ada[5].text, R"J({"messages":[]})J");

  // Alan's account shows the cases that Ada's does not, among them a user with a last name only,
  // and a last message that has neither text nor media.
  auto alan = Serve(Session(kAlan), {{"tg_me"}, {"tg_dialogs"}});
  // tg_me keeps empty members as "" instead of leaving them out, unlike the dialog and message
  // answers, where a missing text or sender has no member at all.
  EXPECT_EQ(alan[0].text, R"J({"id":1003,"first_name":"Alan","last_name":"","username":""})J");
  // The title " Smith" keeps the blank between an empty first name and the last name. Ada's
  // message goes past twenty words and gets "...", while Grace's has exactly twenty and stays
  // whole with its line breaks. The token says "user" although the last dialog is listed as "bot",
  // because a bot is a user as a peer. Its date 1700040000 is 09:20:00 UTC, shown as 14:50:00.
  EXPECT_EQ(alan[1].text,
            R"J({"dialogs":[)J"
            R"J({"name":"smith","type":"user","title":" Smith","last_message":{"who":" Smith","when":"2023-11-16 04:43:20","text":"Hello from Smith"}},)J"
            R"J({"name":"ada_l","type":"user","title":"Ada Lovelace","last_message":{"who":"Ada Lovelace","when":"2023-11-16 01:56:40","text":"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty...","is_unread":true}},)J"
            R"J({"name":"grace","type":"user","title":"Grace Hopper","last_message":{"who":"Grace Hopper","when":"2023-11-15 23:10:00","text":"one two three four five\nsix seven eight nine ten\n\neleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty"}},)J"
            R"J({"name":"quilldevs","type":"channel","title":"Quill Devs","last_message":{"who":"Quill News","when":"2023-11-15 17:36:40","text":"Posted as the channel"}},)J"
            R"J({"name":"helper_bot","type":"bot","title":"Helper","last_message":{"who":"Helper","when":"2023-11-15 14:50:00"}}],)J"
            R"J("offset":"user-1004-27-1700040000"})J");
}

TEST_F(ToolsE2E, DraftAndReadChangeTheAccount) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // The draft's text has Markdown, HTML and an entity in it, to show below that none of them is
  // interpreted. The three read calls cover a user, a channel and a supergroup that has nothing
  // unread.
  auto first = Serve(Session(kAda), {
      {"tg_send", {{"name", "grace"}, {"text", "**not bold** <i>&amp;"}}},
      {"tg_read", {{"name", "grace"}}},
      {"tg_read", {{"name", "https://telegram.me/quillnews"}}},
      {"tg_read", {{"name", "quilldevs"}}},
  });
  EXPECT_EQ(first[0].text, R"J({"success":true})J");
  EXPECT_EQ(first[1].text, R"J({"result":"done"})J");
  EXPECT_EQ(first[2].text, R"J({"result":"done"})J");
  EXPECT_EQ(first[3].text, R"J({"result":"unread messages not found"})J");
  // A second process and other forms of the same two names. The read marks are kept by the
  // sandbox, so the answer changes from "done" to "unread messages not found".
  auto again = Serve(Session(kAda), {{"tg_read", {{"name", "@grace"}}}, {"tg_read", {{"name", "tg:resolve?domain=quillnews"}}}});
  EXPECT_EQ(again[0].text, R"J({"result":"unread messages not found"})J");
  EXPECT_EQ(again[1].text, R"J({"result":"unread messages not found"})J");

  // What Telegram received: plain text with nothing else set, and the read request by peer kind.
  EXPECT_EQ(Bodies("messages.saveDraft"),
            std::vector<std::string>{R"J(messages.saveDraft{peer:inputPeerUser{user_id:1002 access_hash:7100200200} message:"**not bold** <i>&amp;"})J"});
  // Two requests although the second call found nothing unread: the request goes out in both
  // cases. The two bodies are equal, so no sort is needed. Users take this method and channels
  // take channels.readHistory, and max_id is 0 in both.
  EXPECT_EQ(Bodies("messages.readHistory"),
            (std::vector<std::string>{"messages.readHistory{peer:inputPeerUser{user_id:1002 access_hash:7100200200} max_id:0}",
                                      "messages.readHistory{peer:inputPeerUser{user_id:1002 access_hash:7100200200} max_id:0}"}));
  // Calls written together run at once, so their requests arrive in any order.
  std::vector<std::string> channels = Bodies("channels.readHistory");
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels,
            (std::vector<std::string>{
                "channels.readHistory{channel:inputChannel{channel_id:4001 access_hash:8400100100} max_id:0}",
                "channels.readHistory{channel:inputChannel{channel_id:4001 access_hash:8400100100} max_id:0}",
                "channels.readHistory{channel:inputChannel{channel_id:4002 access_hash:8400200200} max_id:0}"}));
}

TEST_F(ToolsE2E, RequestsCarryOnlyWhatTheToolsSet) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // The first offset points just past helper_bot: 1699960000 is 11:06:40 UTC, the 16:36:40 that
  // its last message shows. The list therefore goes on with Alan. The third call has a phone
  // number without a plus sign, which is still read as a phone number and not as a username.
  auto seen = Serve(Session(kAda), {
      {"tg_dialogs", {{"offset", "user-1004-501-1699960000"}}},
      {"tg_dialog", {{"name", "grace"}, {"offset", 102}}},
      {"tg_dialog", {{"name", "15550001002"}}},
  });
  EXPECT_EQ(seen[0].text,
            R"J({"dialogs":[)J" R"J({"name":"user(1003)","type":"user","title":"Alan","empty":true},)J"
            R"J({"name":"channel(4003)","type":"channel","title":"Quill Forum","forum":true,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:03:30","text":"A dark mode for the log book","is_unread":true}},)J"
            R"J({"name":"channel(4004)","type":"channel","title":"Quill Notes","last_message":{"when":"2023-11-13 21:11:40","media":"photo","is_unread":true}}],)J"
            R"J("offset":"chan-4004-702-1699890100"})J");
  EXPECT_EQ(seen[1].text, R"J({"messages":[{"id":101,"who":"ada_l","from":"Ada Lovelace","when":"2023-11-15 03:43:20","text":"Did the compiler run?"}],"offset":101})J");
  // Each part of the token ends up in its own field: the date, the message id and the peer. The
  // token has no access hash, so the peer goes out with 0. The limit is 0 here, and that is how
  // later tests tell a tg_dialogs page from a lookup, which asks for 100.
  EXPECT_EQ(Bodies("messages.getDialogs"),
            std::vector<std::string>{"messages.getDialogs{offset_date:1699960000 offset_id:501 "
                                     "offset_peer:inputPeerUser{user_id:1004 access_hash:0} limit:0 hash:0}"});
  std::vector<std::string> histories = Bodies("messages.getHistory");
  // The two history calls run at once in one server, so their order in the log isn't fixed.
  std::sort(histories.begin(), histories.end());
  EXPECT_EQ(histories,
            (std::vector<std::string>{
                "messages.getHistory{peer:inputPeerUser{user_id:1002 access_hash:7100200200} offset_id:0 "
                "offset_date:0 add_offset:0 limit:0 max_id:0 min_id:0 hash:0}",
                "messages.getHistory{peer:inputPeerUser{user_id:1002 access_hash:7100200200} offset_id:102 "
                "offset_date:0 add_offset:0 limit:0 max_id:0 min_id:0 hash:0}"}));
  // One entry, since just the call with "grace" resolves a username. The call with the phone
  // number asks for the contacts instead, as the next check shows.
  EXPECT_EQ(Bodies("contacts.resolveUsername"),
            std::vector<std::string>{R"J(contacts.resolveUsername{username:"grace"})J"});
  EXPECT_EQ(Bodies("contacts.getContacts"), std::vector<std::string>{"contacts.getContacts{hash:0}"});
}

// Each tool's first request goes out in the packet of the connection's first request. A tool
// waits one round trip for the TCP connection and one per packet that carries a request (each
// such packet waits for the answer of the one before).
TEST_F(ToolsE2E, FirstRequestGoesOutWithTheConnection) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // `methods` is the exact sequence of requests that one call causes, and `roundTrips` is the cost
  // worked out from the packets they travel in. A request that is added, or that no longer shares
  // a packet, changes one of the two.
  struct Case {
    Call call;
    std::vector<std::string> methods;
    int roundTrips;
  } cases[] = {
      {{"tg_me"}, {"help.getConfig", "users.getUsers"}, 2},
      {{"tg_dialogs"}, {"help.getConfig", "messages.getDialogs"}, 2},
      {{"tg_dialog", {{"name", "grace"}}},
       {"help.getConfig", "contacts.resolveUsername", "messages.getHistory"}, 3},
      {{"tg_dialog", {{"name", "15550001002"}}},
       {"help.getConfig", "contacts.getContacts", "messages.getHistory"}, 3},
      {{"tg_send", {{"name", "grace"}, {"text", "hi"}}},
       {"help.getConfig", "contacts.resolveUsername", "messages.saveDraft"}, 3},
      {{"tg_read", {{"name", "grace"}}},
       {"help.getConfig", "contacts.resolveUsername", "messages.readHistory"}, 3},
  };
  // Each case runs in a process of its own through One, so each opens a connection and pays for
  // its start. The log size taken first separates its requests from those of the cases before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.tool + " " + c.call.arguments.dump());
    size_t before = sandbox_->Log().size();
    Seen seen = One(Session(kAda), c.call);
    EXPECT_EQ(ErrorOf(seen), "");
    std::vector<json> log = sandbox_->Log();
    std::vector<std::string> methods;
    // A set, because requests that share a packet cost one round trip between them.
    std::set<int> packets;
    for (size_t i = before; i < log.size(); ++i) {
      if (log[i].value("event", "") != "request") continue;
      methods.push_back(log[i].value("method", ""));
      packets.insert(log[i].value("packet", 0));
      // The first two requests are help.getConfig and the tool's own first request, and both must
      // be in packet 1. An entry without a packet number reads as 0 and fails the check.
      if (methods.size() <= 2) {
        EXPECT_EQ(log[i].value("packet", 0), 1) << log[i].dump();
      }
    }
    EXPECT_EQ(methods, c.methods);
    // The 1 is for the TCP connection. tg_me has both its requests in packet 1, so the set has one
    // member and the cost is 2. tg_dialog has to wait for the resolved peer before it can ask for
    // the history, so a second packet follows and the cost is 3.
    EXPECT_EQ(1 + static_cast<int>(packets.size()), c.roundTrips);
  }
}

TEST_F(ToolsE2E, FailuresComeBackAsExactChains) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // The three tools wrap the same failure in different words, so each has its own prefix. They are
  // written out in full, since the chain is compared as a whole and not searched for a part.
  const std::string history = "handler returned an error: failed to get history: callback: failed to resolve name: ";
  const std::string read = "handler returned an error: run client: callback: failed to resolve name: ";
  const std::string draft = "handler returned an error: failed to send draft: callback: failed to resolve name: ";
  // Positions in the messages count from 0: in "gra__ce" the second underscore is at 4, and so is
  // the bracket in "chat(30O1)", which has a letter O among its digits. One leading @ is dropped,
  // so "@@grace" fails on the second one. The offset 4294967297 is 2^32 + 1 and would turn into 1
  // if it were cut to 32 bits.
  const struct {
    Call call;
    std::string error;
  } cases[] = {
      {{"tg_dialog", {{"name", ""}}}, history + "validate domain: is empty"},
      {{"tg_dialog", {{"name", "@@grace"}}}, history + "validate domain: must start with lower letter"},
      {{"tg_dialog", {{"name", std::string(33, 'a')}}}, history + "validate domain: is too big"},
      {{"tg_dialog", {{"name", "grace_"}}}, history + "validate domain: must not end with '_'"},
      {{"tg_dialog", {{"name", "gra__ce"}}}, history + "validate domain: unexpected _ at 4"},
      // Only a kind and a decimal id name a dialog that way; anything else is a username.
      {{"tg_read", {{"name", "chat(30O1)"}}}, read + "validate domain: unexpected ( at 4"},
      {{"tg_dialog", {{"name", "user(9999)"}}}, history + "dialog not found: user(9999)"},
      {{"tg_send", {{"name", "nobody_here"}, {"text", "x"}}},
       draft + "resolve: rpcDoRequest: rpc error code 400: USERNAME_NOT_OCCUPIED"},
      {{"tg_dialog", {{"name", "+1 555 000 1005"}}}, history + "can't resolve phone \"15550001005\""},
      {{"tg_dialog", {{"name", "https://example.com/grace"}}},
       history + "invalid domain \"https://example.com/grace\""},
      {{"tg_dialog", {{"name", "t.me/+AbCdEf"}}}, history + "unexpected deeplink type \"join\""},
      {{"tg_dialog", {{"name", "tg://resolve?phone=1"}}}, history + "should have \"domain\" query parameter"},
      {{"tg_dialogs", {{"offset", "end"}}}, "handler returned an error: failed to unmarshal offset: invalid format"},
      {{"tg_dialogs", {{"offset", "users-1-2-3"}}},
       "handler returned an error: failed to unmarshal offset: unknown peer type"},
      {{"tg_dialogs", {{"offset", "user-x-2-3"}}},
       "handler returned an error: failed to unmarshal offset: invalid peer: parsing \"x\": invalid syntax"},
      {{"tg_dialogs", {{"offset", "user-1-y-3"}}},
       "handler returned an error: failed to unmarshal offset: invalid message ID: parsing \"y\": invalid syntax"},
      {{"tg_dialogs", {{"offset", "user-1-2-z"}}},
       "handler returned an error: failed to unmarshal offset: invalid date: parsing \"z\": invalid syntax"},
      // Telegram's offsets are 32-bit: a larger one is refused, never narrowed to another page.
      {{"tg_dialog", {{"name", "grace"}, {"offset", 4294967297}}},
       "handler returned an error: failed to get history: callback: failed to get history: rpcDoRequest: encode: "
       "encode messages.getHistory: messages.getHistory.offset_id: expected int, got int64"},
      {{"tg_dialogs", {{"offset", "user-1002-4294967297-1"}}},
       "handler returned an error: failed to get dialogs: callback: failed to get dialogs: rpcDoRequest: encode: "
       "encode messages.getDialogs: messages.getDialogs.offset_id: expected int, got int64"},
  };
  std::vector<Call> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  // The failing calls go into a single server, which also shows that a failure doesn't stop it
  // from answering the others.
  auto seen = Serve(Session(kAda), calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    // ErrorOf gives "" for a call that succeeded, so a case that wrongly succeeds fails this
    // comparison too.
    EXPECT_EQ(ErrorOf(seen[i]), cases[i].error) << calls[i].arguments.dump();
  }

  // An empty session file holds no session: the calls say to log in, and make no key.
  const std::string empty = sandbox_->Path("empty.json");
  { std::ofstream(empty).flush(); }
  // The same reason arrives in two different chains: tg_me reports it as an invalid session,
  // tg_dialogs as a failure to get the dialogs.
  auto none = Serve(empty, {{"tg_me"}, {"tg_dialogs"}});
  const std::string logIn = "no session in session file(" + empty + "): run quillpost auth to log in";
  EXPECT_EQ(ErrorOf(none[0]), "handler returned an error: invalid session: " + logIn);
  EXPECT_EQ(ErrorOf(none[1]), "handler returned an error: failed to get dialogs: " + logIn);

}

// A -404 ("unknown key") in answer to the session's first packet may come from anyone on the
// path: it is neither encrypted nor authenticated. A tool call, with or without the kept
// connection, and --dry then fail and tell the person to log in again; they make no key and
// leave the session file byte for byte as it was, so that the next call still works with the
// logged-in key when the -404 was forged.
TEST_F(ToolsE2E, AnUnknownKeyNeverCostsTheLogin) {
  const std::string forgotten = "Telegram does not know this session's key: run quillpost auth";
  // Forged: a -404 and the connection closed, the data centre still knows the key. Forgotten:
  // the data centre has really dropped the key.
  const std::string forged = R"({"rules":[{"fault":"transport_error","code":-404,"count":1}]})";
  // Both rules apply once. The difference shows in the call after it: with the transport error the
  // key is still known and the call works, with the dropped key it fails again.
  const std::string dropped = R"({"rules":[{"fault":"unknown_key","count":1}]})";
  // Empty `args` means a server run whose failure is read from the answer; otherwise the program
  // is run with those arguments and its standard error is searched. `env` turns on the kept
  // connection for one case.
  struct Case {
    std::string name, faults;
    std::vector<std::string> args, env;
    std::string error;  // in the answer, or in the log of --dry
  } cases[] = {
      {"a call on its own", forged, {}, {}, "handler returned an error: invalid session: " + forgotten},
      {"the kept connection", forged, {}, {"TG_KEEP_CONNECTION=1"},
       "handler returned an error: invalid session: " + forgotten},
      {"--dry", forged, {"--dry"}, {}, "get user: invalid session: " + forgotten},
      {"a key really forgotten", dropped, {}, {}, "handler returned an error: invalid session: " + forgotten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case: the rule of the last case has been used up, and the counts of
    // key exchanges below must start from 0.
    Start(QP_SANDBOX_FIXTURE, {kAda}, c.faults);
    // Taken before the first call, so that the comparison further down covers whatever that call
    // might write to the file.
    const std::string before = qp::testing::ReadFile(Session(kAda));
    if (c.args.empty()) {
      auto seen = Serve(Session(kAda), {{"tg_me"}}, nullptr, c.env);
      EXPECT_EQ(ErrorOf(seen[0]), c.error);
    } else {
      // --dry reports a failure through exit status 1 and its log on standard error, not as an MCP
      // answer, so the error is searched for there.
      Outcome dry = RunProgram(c.args, Env(Session(kAda), c.env));
      EXPECT_EQ(dry.status, 1);
      EXPECT_NE(dry.err.find(c.error), std::string::npos) << dry.err;
    }
    EXPECT_EQ(qp::testing::ReadFile(Session(kAda)), before);
    EXPECT_EQ(Count("key_exchange"), 0u);
    // After a forged -404 the next call works with the same key; after a real one it fails
    // the same way.
    EXPECT_EQ(ErrorOf(One(Session(kAda), {"tg_me"})), c.faults == forged ? "" : c.error);
    // Checked a second time, because the follow-up call is another chance to make a key and must
    // not take it.
    EXPECT_EQ(Count("key_exchange"), 0u);
  }
}

TEST_F(ToolsE2E, RefusedRequestsAndSessionsWithoutLogin) {
  // One rule per method, so each call meets its own refusal after its name was resolved. This
  // tests the part of the error chains that comes after "failed to resolve name".
  Start(QP_SANDBOX_FIXTURE, {kAda},
        R"J({"rules":[{"fault":"rpc_error","method":"messages.getDialogs","code":500,"message":"INTERNAL_SERVER_ERROR"},
                      {"fault":"rpc_error","method":"messages.saveDraft","code":400,"message":"PEER_ID_INVALID"},
                      {"fault":"rpc_error","method":"messages.getHistory","code":420,"message":"FLOOD_WAIT_7"},
                      {"fault":"rpc_error","method":"messages.readHistory","code":400,"message":"PEER_ID_INVALID"},
                      {"fault":"rpc_error","method":"channels.readHistory","code":400,"message":"CHANNEL_PRIVATE"}]})J");
  // The two tg_read calls differ in the kind of dialog: grace is a user and goes to
  // messages.readHistory, quillnews is a channel and goes to channels.readHistory. The inner words
  // of their errors differ accordingly.
  auto seen = Serve(Session(kAda), {
      {"tg_dialogs"},
      {"tg_send", {{"name", "grace"}, {"text", "x"}}},
      {"tg_dialog", {{"name", "grace"}}},
      {"tg_read", {{"name", "grace"}}},
      {"tg_read", {{"name", "quillnews"}}},
  });
  EXPECT_EQ(ErrorOf(seen[0]), "handler returned an error: failed to get dialogs: callback: failed to get dialogs: "
                              "rpcDoRequest: rpc error code 500: INTERNAL_SERVER_ERROR");
  EXPECT_EQ(ErrorOf(seen[1]), "handler returned an error: failed to send draft: callback: failed to save draft: "
                              "rpcDoRequest: rpc error code 400: PEER_ID_INVALID");
  // Telegram's FLOOD_WAIT_7 carries its number of seconds in the name. It is shown as the type
  // with the argument in brackets, FLOOD_WAIT (7), while errors without a number keep their name
  // as it is.
  EXPECT_EQ(ErrorOf(seen[2]), "handler returned an error: failed to get history: callback: failed to get history: "
                              "rpcDoRequest: rpc error code 420: FLOOD_WAIT (7)");
  EXPECT_EQ(ErrorOf(seen[3]), "handler returned an error: run client: callback: read history: "
                              "rpcDoRequest: rpc error code 400: PEER_ID_INVALID");
  EXPECT_EQ(ErrorOf(seen[4]), "handler returned an error: run client: callback: failed to read channels: "
                              "rpcDoRequest: rpc error code 400: CHANNEL_PRIVATE");
}

TEST_F(ToolsE2E, TwentyCallsAtOnceAllAnswerAndTheSessionStaysLoggedIn) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  const std::string me = R"J({"id":1001,"first_name":"Ada","last_name":"Lovelace","username":"ada_l"})J";
  std::vector<Call> calls;
  std::vector<std::string> expected;
  // Five calls of each of four kinds, mixed so that reads and drafts overlap on one session.
  // `expected` grows in step with `calls`, and each answer is checked against the entry at its own
  // index, so an answer given to the wrong call is noticed.
  for (int i = 0; i < 20; ++i) {
    switch (i % 4) {
      case 0: calls.push_back({"tg_me"}); expected.push_back(me); break;
      case 1:
        // The offset itself is excluded: 103 gives messages 102 and 101.
        calls.push_back({"tg_dialog", {{"name", "grace"}, {"offset", 103}}});
        expected.push_back(R"J({"messages":[{"id":102,"who":"grace","from":"Grace Hopper","when":"2023-11-15 03:44:20","text":"It found a moth."},)J"
                           R"J({"id":101,"who":"ada_l","from":"Ada Lovelace","when":"2023-11-15 03:43:20","text":"Did the compiler run?"}],"offset":101})J");
        break;
      case 2:
        // This offset is the place of quilldevs in the list: 1699970000 is 13:53:20 UTC, shown
        // elsewhere as 19:23:20. The answer therefore starts with helper_bot, the dialog after it.
        calls.push_back({"tg_dialogs", {{"offset", "chan-4002-401-1699970000"}}});
        expected.push_back(R"J({"dialogs":[{"name":"helper_bot","type":"bot","title":"Helper","last_message":{"who":"Helper","when":"2023-11-14 16:36:40","text":"Hello! Send /help."}},)J"
                           R"J({"name":"user(1003)","type":"user","title":"Alan","empty":true},)J"
                           R"J({"name":"channel(4003)","type":"channel","title":"Quill Forum","forum":true,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:03:30","text":"A dark mode for the log book","is_unread":true}},)J"
                           R"J({"name":"channel(4004)","type":"channel","title":"Quill Notes","last_message":{"when":"2023-11-13 21:11:40","media":"photo","is_unread":true}}],"offset":"chan-4004-702-1699890100"})J");
        break;
      default:
        // The number in the text makes each of the five drafts a request of its own, although they
        // go to the same dialog.
        calls.push_back({"tg_send", {{"name", "helper_bot"}, {"text", "draft " + std::to_string(i)}}});
        expected.push_back(R"J({"success":true})J");
    }
  }
  auto seen = Serve(Session(kAda), calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_FALSE(seen[i].isError) << i;
    EXPECT_EQ(seen[i].text, expected[i]) << i;
  }
  // A new process with the same session file, to show that the twenty calls left a login that
  // still works.
  EXPECT_EQ(One(Session(kAda), {"tg_me"}).text, me);
}

// A call ends within its limit (shortened here) with quillpost's own words, whatever Telegram
// does: an MCP client that gives up first shows only "Request timed out". The server answers
// the next call as before.
TEST_F(ToolsE2E, ACallAnswersWithinItsLimit) {
  // The delay of 60 seconds is far longer than the limit set below, so the answer can't come from
  // Telegram in time. It applies once, which leaves the second call undisturbed.
  Start(QP_SANDBOX_FIXTURE, {kAda}, R"({"rules":[{"fault":"delay","ms":60000,"method":"users.getUsers","count":1}]})");
  // The limit of 1500 ms comes back in the error as "1.5 seconds", so the text is made from the
  // limit in force and not from a fixed phrase.
  auto seen = Serve(Session(kAda), {{"tg_me"}}, nullptr, {"QUILLPOST_TEST_CALL_LIMIT_MS=1500"});
  EXPECT_EQ(ErrorOf(seen[0]), "handler returned an error: invalid session: callback: failed to get self info: "
                              "rpcDoRequest: no answer from Telegram within 1.5 seconds");
  EXPECT_FALSE(One(Session(kAda), {"tg_me"}).isError);
}

// An answer that would take too much memory once decoded (here 100,000 messages that pack into
// a few kilobytes) fails the call with a decode error; the server goes on as before.
TEST_F(ToolsE2E, AHugeAnswerFailsWithADecodeError) {
  // The rule applies to one answer. The same request made again below gets an ordinary history and
  // succeeds.
  Start(QP_SANDBOX_FIXTURE, {kAda}, R"({"rules":[{"fault":"huge_history","count":1}]})");
  EXPECT_EQ(ErrorOf(One(Session(kAda), {"tg_dialog", {{"name", "grace"}}})),
            "handler returned an error: failed to get history: callback: failed to get history: "
            "rpcDoRequest: decode answer: decode messages.Messages: decoded value exceeds 64 MiB");
  EXPECT_EQ(ErrorOf(One(Session(kAda), {"tg_dialog", {{"name", "grace"}}})), "");
}

// While every worker waits on a data centre that does not answer and the queue is full, a
// further tool call is refused at once with "server busy", and a ping is still answered at once.
TEST_F(ToolsE2E, AFullQueueRefusesCallsAndPingsStillAnswer) {
  // With help.getConfig left without an answer no call can finish, so a worker that takes a call
  // keeps it and the queue stays full for the rest of the test.
  Start(QP_SANDBOX_FIXTURE, {kAda}, R"({"rules":[{"fault":"no_ack","method":"help.getConfig"}]})");
  // A server whose input stays open, since this test has to send calls, wait and then ask more.
  // Serve would write everything at once and close the input.
  LiveServer server(Env(Session(kAda)));
  auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"tg_me","arguments":{}}})";
  };
  // Each of the 16 workers takes a call (and connects) first; then the queue fills.
  auto send = [&](int from, int to) {
    // Joined into one text and sent together. The calls are not expected to answer, so nothing is
    // read back here.
    std::string lines;
    for (int id = from; id < to; ++id) lines += call(id) + "\n";
    return server.Send(lines);
  };
  // Ids 100 to 115, one call for each of the 16 workers.
  ASSERT_TRUE(send(100, 116));
  // Waits until 16 connections show that all of the workers are occupied. If the next calls were
  // sent earlier, a free worker could still take some of them, and how full the queue is would
  // depend on timing.
  for (int waited = 0; Count("connect") < 16; waited += 20) {
    ASSERT_LT(waited, kHangGuardMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ids 116 to 371: 256 calls with no worker left to take them, which fills the queue to its
  // limit.
  ASSERT_TRUE(send(116, 116 + 256));
  // One call more than the queue holds. The refusal is a JSON-RPC error and not a tool result with
  // isError. It can be read as the next answer because none of the earlier calls has one yet.
  EXPECT_EQ(server.Ask(call(1)),
            R"({"error":{"code":-32000,"message":"server busy: too many tool calls at once, try again later"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(server.Ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The calls still in the server are waiting for answers that don't come, so the process is
  // killed instead of being left to finish them.
  server.Kill();
}

// A tool call or a --dry run that finds no session (a file emptied, of another version, deleted
// or become a dangling link while the server runs) says to log in. It connects nowhere, makes
// no key and writes nothing.
TEST_F(ToolsE2E, NoSessionMeansLogInFirst) {
  // No phone is logged in. The test makes its own session files, and an untouched sandbox log is
  // part of what it checks.
  Start(QP_SANDBOX_FIXTURE, {});
  // A directory of its own for the session files, so that listing it at the end shows precisely
  // what quillpost left there and nothing of the sandbox.
  const std::string dir = sandbox_->dir() + "/sessions";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  const std::string notFound = "session file not found(", noSession = "no session in session file(";
  struct Case {
    // `before` prepares the file and `after` takes it away while the server is running. A case
    // with no `after` is one where the file is already unusable at the start. `error` stops before
    // the path because the path differs from case to case.
    std::string name;
    std::function<void(const std::string& path)> before, after;  // before the server starts, after
    std::string error;                                            // up to the path
  } cases[] = {
      {"emptied", [&](const std::string& p) { write(p, ""); }, {}, noSession},
      {"another version", [&](const std::string& p) { write(p, R"({"Version":2,"Data":{}})"); }, {}, noSession},
      {"deleted", [&](const std::string& p) { write(p, ""); },
       [](const std::string& p) { std::filesystem::remove(p); }, notFound},
      {"dangling link",
       [&](const std::string& p) {
         write(p + ".target", "");
         std::filesystem::create_symlink(p + ".target", p);
       },
       [](const std::string& p) { std::filesystem::remove(p + ".target"); }, notFound},
  };
  const std::string me = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tg_me","arguments":{}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".json";
    c.before(path);
    {
      LiveServer server(Env(path));
      // The answer to a ping proves that the server is up before the file is removed. Without it
      // the removal could come before the start, which is a different situation from the one
      // tested.
      EXPECT_NE(server.Ask(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"), "");
      if (c.after) c.after(path);
      // Parsed without exceptions: an empty or broken answer becomes a discarded value, and the
      // ASSERT below reports it before its members are used.
      json answer = json::parse(server.Ask(me), nullptr, false);
      ASSERT_TRUE(answer.is_object());
      EXPECT_TRUE(answer["result"]["isError"].get<bool>());
      EXPECT_EQ(answer["result"]["content"][0]["text"],
                "handler returned an error: invalid session: " + c.error + path + "): run quillpost auth to log in");
    }
    // The dry run is tried where the state of the file at the start is the whole case. In the
    // other cases the file disappeared under a running server, which a separate run can't repeat.
    if (!c.after) {
      Outcome dry = RunProgram({"--dry"}, Env(path));
      EXPECT_EQ(dry.status, 1);
      EXPECT_NE(dry.err.find("get user: invalid session: " + c.error + path + "): run quillpost auth to log in"),
                std::string::npos)
          << dry.err;
    }
  }
  // Nothing was written or created, and the data centre saw no connection at all.
  std::vector<std::string> left;
  // Names only, sorted, as the order of a directory listing isn't defined.
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // deleted.json and the target of the dangling link are missing from this list, so the failed
  // calls did not create them again. The link itself is still there.
  EXPECT_EQ(left, (std::vector<std::string>{"another version.json", "dangling link.json", "emptied.json"}));
  EXPECT_EQ(qp::testing::ReadFile(dir + "/emptied.json"), "");
  // "connect" entries would appear even for a connection that sent no request, which makes this
  // stricter than looking for requests.
  for (const json& e : sandbox_->Log()) EXPECT_NE(e.value("event", ""), "connect") << e.dump();
}

TEST_F(ToolsE2E, DryRunChecksEveryToolAndWritesNothingOnStandardOutput) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  const std::string log = sandbox_->Path("debug.jsonl");
  // The check events go to the file named in TG_DEBUG_LOG. Standard output must stay empty, since
  // it is the channel of the MCP protocol when the program runs as a server.
  Outcome ok = RunProgram({"--dry"}, Env(Session(kAda), {"TG_TEST_USERNAME=grace", "TG_DEBUG_LOG=" + log}), "");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  std::vector<json> events;
  std::string text = qp::testing::ReadFile(log), pending;
  // The first check's answer is indented over several lines; every other event is one line.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // Collects lines until they form a complete JSON value. The beginning of an indented object
    // doesn't parse, so it stays in `pending` and the next line is added; once the closing bracket
    // is there the whole value is taken and the buffer emptied.
    pending += text.substr(start, end - start + 1);
    json e = json::parse(pending, nullptr, false);
    if (e.is_discarded()) continue;
    events.push_back(e);
    pending.clear();
  }
  std::vector<std::string> messages;
  std::vector<json> checks;
  for (const json& e : events) {
    // rfind with position 0 can match at the start alone, so this asks whether the message begins
    // with "Check ".
    if (e.value("message", "").rfind("Check ", 0) != 0) continue;
    messages.push_back(e.value("message", ""));
    checks.push_back(e);
  }
  // The order is part of the expectation: the checks run one after another in this sequence, with
  // the reading ones before those that change the account, apart from ReadHistory at the end.
  EXPECT_EQ(messages, (std::vector<std::string>{"Check GetMe: OK", "Check GetDialogs: OK", "Check GetHistory: OK",
                                                "Check SendDraft: OK", "Check ReadHistory: OK"}));
  // Stops here if the number is wrong, because the lines below use indexes up to 4.
  ASSERT_EQ(checks.size(), 5u);
  // The answer of the first check has the form of a tool result, with the tool's JSON as a string
  // inside it. dump() sorts the keys, so the spacing of the log can't be seen here; the search in
  // the raw text after it looks at that.
  EXPECT_EQ(checks[0]["answer"].dump(),
            R"J({"content":[{"text":"{\"id\":1001,\"first_name\":\"Ada\",\"last_name\":\"Lovelace\",\"username\":\"ada_l\"}","type":"text"}]})J");
  EXPECT_NE(text.find("{\n  \"content\": [\n    {\n"), std::string::npos) << text;
  EXPECT_EQ(checks[3]["answer"].dump(), R"J({"success":true})J");
  EXPECT_EQ(checks[4]["answer"].dump(), R"J({"result":"done"})J");
  // at(0) throws when no draft was sent, so the test fails with a message instead of reading past
  // the end.
  EXPECT_EQ(Bodies("messages.saveDraft").at(0),
            R"J(messages.saveDraft{peer:inputPeerUser{user_id:1002 access_hash:7100200200} message:"test draft"})J");

  // Without TG_TEST_USERNAME the checks that need no dialog still pass. The history check then
  // gets an empty name and fails as a tool call with an empty name would. This run names no log
  // file either, so its lines are looked for on standard error.
  Outcome missing = RunProgram({"--dry"}, Env(Session(kAda)), "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Check GetMe: OK"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("Check GetDialogs: OK"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("FTL get histore: failed to get history: callback: failed to resolve name: "
                             "validate domain: is empty"),
            std::string::npos)
      << missing.err;
  // The failed check ends the run: no line for GetHistory is written, and the exit status is 1.
  EXPECT_EQ(missing.err.find("Check GetHistory"), std::string::npos) << missing.err;
}

// Accounts of the tools fixture, which holds the unusual dialogs, the long lists and the drafts
// that get a false answer.
constexpr const char* kEdge = "15550002001";
constexpr const char* kPager = "15550002002";
constexpr const char* kDora = "15550002003";

TEST_F(ToolsE2E, DialogListOfTheHardCases) {
  Start(QP_TOOLS_FIXTURE, {kEdge});
  // The first two offsets are the tokens of the pages before them, so the three calls walk the
  // list although they run at once. Walter's text shows the word limit once more: "Twenty-one
  // words:" and eighteen Greek letters make twenty, and the rest becomes "...".
  auto seen = Serve(Session(kEdge), {
      {"tg_dialogs"},
      {"tg_dialogs", {{"offset", "user-2113-1901-1700231600"}}},
      {"tg_dialogs", {{"offset", "user-2115-2201-1700220800"}}},
      {"tg_dialogs", {{"only_unread", true}}},
  });
  // Page 1: the folder entry, a user without names and a sender unknown to the answer are left
  // out; dialogs without a username are named by kind and id; a service top message and missing top messages give "empty" dialogs; the last dialog
  // lacks its top message, so the token comes from the one before it.
  EXPECT_EQ(seen[0].text,
            R"J({"dialogs":[)J"
            R"J({"name":"user(2101)","type":"user","title":"Nolan","last_message":{"who":"Nolan","when":"2023-11-18 13:03:20","text":"Pinned note: I have no username, find me by phone"}},)J"
            R"J({"name":"lastonly","type":"user","title":" Lastonly","last_message":{"who":" Lastonly","when":"2023-11-18 12:03:20","text":"Only a last name here","is_unread":true}},)J"
            R"J({"name":"edge_bot","type":"bot","title":"Edge Bot","last_message":{"who":"Edge Bot","when":"2023-11-18 10:03:20"}},)J"
            R"J({"name":"chat(3101)","type":"chat","title":"Edge Group","last_message":{"who":"Mia Member","when":"2023-11-18 09:03:20","text":"Group top message","is_unread":true}},)J"
            R"J({"name":"edgenews","type":"channel","title":"Edge News","last_message":{"when":"2023-11-18 07:03:20","text":"Edge News: a post without from_id","is_unread":true}},)J"
            R"J({"name":"edgedevs","type":"channel","title":"Edge Devs","last_message":{"who":"Edge News","when":"2023-11-18 06:03:20","text":"Posted as Edge News"}},)J"
            R"J({"name":"service_notes","type":"channel","title":"Service Notes","empty":true},)J"
            R"J({"name":"tom_jerry","type":"user","title":"Tom \u0026 \u003cJerry\u003e","last_message":{"who":"Tom \u0026 \u003cJerry\u003e","when":"2023-11-18 04:03:20","text":"x \u003c y \u0026\u0026 y \u003e z \u003cb\u003enot bold\u003c/b\u003e"}},)J"
            R"J({"name":"carla","type":"user","title":"Carla Phone","last_message":{"who":"Carla Phone","when":"2023-11-18 03:03:20","text":"Marked unread with no unread messages"}},)J"
            R"J({"name":"nina_nc","type":"user","title":"Nina Noncontact","last_message":{"who":"Nina Noncontact","when":"2023-11-18 02:03:20","text":"but you can see this","is_unread":true}},)J"
            "{\"name\":\"uma_twenty\",\"type\":\"user\",\"title\":\"Uma Unicode\",\"last_message\":{\"who\":\"Uma Unicode\",\"when\":\"2023-11-18 01:03:20\",\"text\":\" \u00a0Twenty words:\\none two\u00a0three\u2003four\\r\\nfive\\tsix\u3000seven eight\\u2028nine\u0085ten\\u000beleven\\ftwelve\u1680thirteen\u205ffourteen zero\u200bwidth fifteen\u2009sixteen\u202fseventeen\\n\\n\"}},"
            R"J({"name":"walter21","type":"user","title":"Walter Words","last_message":{"who":"Walter Words","when":"2023-11-18 00:03:20","text":"Twenty-one words: alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma...","is_unread":true}},)J"
            R"J({"name":"ivan_bytes","type":"user","title":"Ivan Invalid","last_message":{"who":"Ivan Invalid","when":"2023-11-17 23:03:20","text":"Bad bytes: \ufffd \ufffd \ufffd\ufffd \ufffd\ufffd\ufffd café\ufffd cut \ufffd\ufffd end"}},)J"
            R"J({"name":"emma_emoji","type":"user","title":"Emma Emoji","last_message":{"who":"Emma Emoji","when":"2023-11-17 22:03:20","text":"Party 🎉 time!\u2028👩‍💻 codes 🇺🇳 ❤️"}},)J"
            R"J({"name":"channel(4104)","type":"channel","title":"Quiet Room","empty":true},)J"
            R"J({"name":"oscar","type":"user","title":"Oscar Offset","last_message":{"who":"Oscar Offset","when":"2023-11-17 20:03:20","text":"The page offset comes from me"}},)J"
            R"J({"name":"lara_last","type":"user","title":"Lara Last","empty":true}],)J"
            R"J("offset":"user-2113-1901-1700231600"})J");
  // lara_last appears on both pages. It had no top message to make a token from, so the first
  // page's token is Oscar's (1700231600, shown as 20:03:20), and the next page starts right after
  // him.
  EXPECT_EQ(seen[1].text,
            R"J({"dialogs":[{"name":"lara_last","type":"user","title":"Lara Last","empty":true},)J"
            R"J({"name":"chat(3103)","type":"chat","title":"Second Page Group","last_message":{"who":"Mia Member","when":"2023-11-17 18:03:20","text":"Second page, basic group"}},)J"
            R"J({"name":"zed_final","type":"user","title":"Zed Final","last_message":{"who":"Zed Final","when":"2023-11-17 17:03:20","text":"The last dialog of the list"}}],)J"
            R"J("offset":"user-2115-2201-1700220800"})J");
  // A page without dialogs is the sign that the list is over. The token "end" is for the reader
  // and is not accepted as an offset, as the test of the error chains shows.
  EXPECT_EQ(seen[2].text, R"J({"dialogs":[],"offset":"end"})J");
  // Only unread counts above 0 pass (Carla's unread mark does not); the token still comes from
  // the whole page.
  EXPECT_EQ(seen[3].text,
            R"J({"dialogs":[)J"
            R"J({"name":"lastonly","type":"user","title":" Lastonly","last_message":{"who":" Lastonly","when":"2023-11-18 12:03:20","text":"Only a last name here","is_unread":true}},)J"
            R"J({"name":"chat(3101)","type":"chat","title":"Edge Group","last_message":{"who":"Mia Member","when":"2023-11-18 09:03:20","text":"Group top message","is_unread":true}},)J"
            R"J({"name":"edgenews","type":"channel","title":"Edge News","last_message":{"when":"2023-11-18 07:03:20","text":"Edge News: a post without from_id","is_unread":true}},)J"
            R"J({"name":"nina_nc","type":"user","title":"Nina Noncontact","last_message":{"who":"Nina Noncontact","when":"2023-11-18 02:03:20","text":"but you can see this","is_unread":true}},)J"
            R"J({"name":"walter21","type":"user","title":"Walter Words","last_message":{"who":"Walter Words","when":"2023-11-18 00:03:20","text":"Twenty-one words: alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma...","is_unread":true}},)J"
            R"J({"name":"lara_last","type":"user","title":"Lara Last","empty":true}],)J"
            R"J("offset":"user-2113-1901-1700231600"})J");
}

// A user, a channel and a chat with one numeric id are three peers: each dialog shows its own
// top message, and the chat whose top message is missing neither borrows another's nor gives
// the token.
TEST_F(ToolsE2E, PeersOfDifferentKindsWithOneId) {
  const std::string kTwins = "15550002004";
  Start(QP_TOOLS_FIXTURE, {kTwins});
  // The chat is last in the list but has no top message, so the token is the channel's: message 32
  // at 1700292800, which is the 13:03:20 shown for it. A lookup by number alone would mix up the
  // three peers with the id 2501.
  EXPECT_EQ(One(Session(kTwins), {"tg_dialogs"}).text,
            R"J({"dialogs":[)J"
            R"J({"name":"twin_user","type":"user","title":"Twin User","last_message":{"who":"Twin User","when":"2023-11-18 14:03:20","text":"From the user"}},)J"
            R"J({"name":"twin_channel","type":"channel","title":"Twin Channel","last_message":{"when":"2023-11-18 13:03:20","text":"From the channel"}},)J"
            R"J({"name":"chat(2501)","type":"chat","title":"Twin Group","empty":true}],)J"
            R"J("offset":"chan-2501-32-1700292800"})J");
}

TEST_F(ToolsE2E, HistoriesOfTheHardCases) {
  Start(QP_TOOLS_FIXTURE, {kEdge, kDora});
  // The names again cover usernames with and without @ and phone numbers in several spellings. The
  // calls go to dialogs whose senders, texts or newest messages are out of the ordinary.
  auto seen = Serve(Session(kEdge), {
      {"tg_dialog", {{"name", "edgedevs"}}},
      {"tg_dialog", {{"name", "ivan_bytes"}}},
      {"tg_dialog", {{"name", "@emma_emoji"}}},
      {"tg_dialog", {{"name", "+1 (555) 000-2101"}}},
      {"tg_dialog", {{"name", "service_notes"}}},
      {"tg_dialog", {{"name", "edge_bot"}}},
      {"tg_dialog", {{"name", "15550002107"}}},
      {"tg_read", {{"name", "+15550002101"}}},
  });
  // Senders: a channel, a user missing from the answer and a user without username give no
  // "who"; "from" names each sender that the answer carries, and nothing for the missing one.
  EXPECT_EQ(seen[0].text,
            R"J({"messages":[{"id":903,"from":"Edge News","when":"2023-11-18 06:03:20","text":"Posted as Edge News"},)J"
            R"J({"id":902,"when":"2023-11-18 06:02:20","text":"ghost in the supergroup"},)J"
            R"J({"id":901,"who":"mia_member","from":"Mia Member","when":"2023-11-18 06:01:20","text":"Welcome to the devs"}],"offset":901})J");
  // Bytes that are not valid UTF-8 come out as U+FFFD, which keeps the answer valid JSON. The
  // texts around them, such as "café", are kept.
  EXPECT_EQ(seen[1].text,
            R"J({"messages":[{"id":1602,"who":"ivan_bytes","from":"Ivan Invalid","when":"2023-11-17 23:03:20","text":"Bad bytes: \ufffd \ufffd \ufffd\ufffd \ufffd\ufffd\ufffd café\ufffd cut \ufffd\ufffd end"},)J"
            R"J({"id":1601,"who":"ivan_bytes","from":"Ivan Invalid","when":"2023-11-17 23:02:20","text":"tail \ufffd\ufffd\ufffd"}],"offset":1601})J");
  // Emoji and their joiners pass unchanged, while the line separator U+2028 is written as an
  // escape.
  EXPECT_EQ(seen[2].text,
            R"J({"messages":[{"id":1701,"who":"emma_emoji","from":"Emma Emoji","when":"2023-11-17 22:03:20","text":"Party 🎉 time!\u2028👩‍💻 codes 🇺🇳 ❤️"}],"offset":1701})J");
  EXPECT_EQ(seen[3].text,
            R"J({"messages":[{"id":201,"from":"Nolan","when":"2023-11-18 13:03:20","text":"Pinned note: I have no username, find me by phone"}],"offset":201})J");
  // The service message at the top is skipped; the offset is the last ordinary message.
  EXPECT_EQ(seen[4].text,
            R"J({"messages":[{"id":1001,"from":"Service Notes","when":"2023-11-18 05:02:20","text":"Before the service message"}],"offset":1001})J");
  // Message 502 has no text and no media and is still listed, without a text member. A service
  // message, in contrast, is left out altogether.
  EXPECT_EQ(seen[5].text,
            R"J({"messages":[{"id":502,"who":"edge_bot","from":"Edge Bot","when":"2023-11-18 10:03:20"},{"id":501,"who":"edge_eve","from":"Eve Edge","when":"2023-11-18 10:02:20","text":"/start"}],"offset":501})J");
  // Nina has a phone but is no contact.
  EXPECT_EQ(ErrorOf(seen[6]), "handler returned an error: failed to get history: callback: failed to resolve name: "
                              "can't resolve phone \"15550002107\"");
  EXPECT_EQ(seen[7].text, R"J({"result":"unread messages not found"})J");

  // Telegram answering false to the draft is no error.
  auto dora = Serve(Session(kDora), {{"tg_send", {{"name", "edge_eve"}, {"text", "x"}}}, {"tg_read", {{"name", "edgenews"}}}});
  EXPECT_EQ(dora[0].text, R"J({"success":false})J");
  EXPECT_EQ(dora[1].text, R"J({"result":"unread messages not found"})J");
}

TEST_F(ToolsE2E, PagingReachesTheEndSeeingEveryItemOnce) {
  Start(QP_TOOLS_FIXTURE, {kPager});
  std::map<std::string, int> dialogsSeen;
  std::vector<std::string> tokens;
  std::string offset;
  // Ten pages are more than the list has, so the bound only ends the loop if the "end" token never
  // comes; the comparison of the tokens then fails.
  for (int page = 0; page < 10; ++page) {
    Call call{"tg_dialogs"};
    // The first page is asked for without an offset argument. Each page comes from a new process,
    // so the token alone has to carry the position.
    if (!offset.empty()) call.arguments = {{"offset", offset}};
    Seen s = One(Session(kPager), call);
    ASSERT_FALSE(s.isError) << s.text;
    json answer = json::parse(s.text);
    // Counts the titles instead of collecting them, so that a dialog shown twice is found as well
    // as one that is missing.
    for (const json& d : answer["dialogs"]) dialogsSeen[d["title"].get<std::string>()]++;
    offset = answer["offset"].get<std::string>();
    // Stored before the test for "end", so the final token is part of the comparison.
    tokens.push_back(offset);
    if (offset == "end") break;
  }
  // The tokens are of three kinds, a channel, a basic group and a user, so each form of a peer is
  // both written and read back on the way.
  EXPECT_EQ(tokens, (std::vector<std::string>{"chan-4201-5041-1700228000", "chat-3201-40001-1700156000",
                                              "user-2245-4501-1700138000", "end"}));
  EXPECT_EQ(dialogsSeen.size(), 45u);
  for (const auto& [title, count] : dialogsSeen) EXPECT_EQ(count, 1) << title;

  // A user and a channel, since the two kinds of history may be paged differently by Telegram.
  for (const char* name : {"peer_01", "pager_chan"}) {
    std::map<std::string, int> messagesSeen;
    // Starting with 0 is the same as giving no offset, so the loop needs no special case for its
    // first page.
    int64_t historyOffset = 0;
    int pages = 0;
    for (; pages < 10; ++pages) {
      Seen s = One(Session(kPager), {"tg_dialog", {{"name", name}, {"offset", historyOffset}}});
      ASSERT_FALSE(s.isError) << s.text;
      json answer = json::parse(s.text);
      for (const json& m : answer["messages"]) messagesSeen[m["text"].get<std::string>()]++;
      // A page without messages has no offset. That is the end of a history, where the dialog list
      // has the word "end" instead.
      if (!answer.contains("offset")) {
        EXPECT_EQ(answer["messages"].size(), 0u) << s.text;
        break;
      }
      historyOffset = answer["offset"].get<int64_t>();
    }
    // Counts the pages that had messages; the empty fourth one ends the loop before the counter
    // rises. Three pages hold 50 messages for peer_01 and 41 for the channel.
    EXPECT_EQ(pages, 3) << name;
    EXPECT_EQ(messagesSeen.size(), std::string(name) == "peer_01" ? 50u : 41u) << name;
    for (const auto& [text, count] : messagesSeen) EXPECT_EQ(count, 1) << name << ": " << text;
  }
}

TEST_F(ToolsE2E, NotModifiedAnswers) {
  Start(QP_TOOLS_FIXTURE, {kEdge}, R"J({"rules":[{"fault":"not_modified"}]})J");
  // The rule names no method, so all three kinds of request get a "not modified" answer: the
  // dialog list, the history and, for the phone number, the contacts.
  auto seen = Serve(Session(kEdge), {{"tg_dialogs"}, {"tg_dialog", {{"name", "oscar"}}}, {"tg_dialog", {{"name", "+15550002101"}}}});
  // For the list this answer reads as an empty last page. For a history or the contacts it is an
  // error that names the type, since there is nothing to show or to search.
  EXPECT_EQ(seen[0].text, R"J({"dialogs":[],"offset":"end"})J");
  EXPECT_EQ(ErrorOf(seen[1]), "handler returned an error: failed to process history: unexpected type: "
                              "messages.messagesNotModified");
  EXPECT_EQ(ErrorOf(seen[2]), "handler returned an error: failed to get history: callback: failed to resolve name: "
                              "unexpected type contacts.contactsNotModified");
}

// The pager's contact peer_01 (phone 15550002201) on page 1, the channel on page 1 and peer_44
// on page 3, each named in another form; page 2 holds none of them.
constexpr const char* kPagerAllow = "TG_ALLOW= +1 555 000 2201 , https://t.me/pager_chan,,@PEER_44 ";

// With a list the offsets are sealed: they say nothing of the (possibly unlisted) dialog they
// point to, and only the running server that gave them takes them back; a made-up, changed or
// another run's offset is refused before anything is asked of Telegram.
TEST_F(ToolsE2E, AllowListWalksEveryPageShowingOnlyTheListedDialogs) {
  Start(QP_TOOLS_FIXTURE, {kPager});
  std::vector<std::string> env = Env(Session(kPager), {kPagerAllow});
  // The same process has to answer the whole walk, because it takes back only the offsets that it
  // gave itself. One would start a new process per page and its second page would be refused.
  LiveServer server(env);
  int id = 0;
  // Takes the server as a parameter, as three of them are used below. The id counter is shared,
  // which keeps the ids different within each server.
  auto dialogs = [&](LiveServer& s, const std::string& offset) {
    json args = json::object();
    if (!offset.empty()) args["offset"] = offset;
    json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                    {"params", {{"name", "tg_dialogs"}, {"arguments", args}}}};
    json answer = json::parse(s.Ask(request.dump()), nullptr, false);
    return Seen{answer["result"]["content"][0]["text"].get<std::string>(), answer["result"]["isError"].get<bool>()};
  };
  std::vector<std::vector<std::string>> names;
  std::vector<std::string> tokens;
  std::string offset;
  for (int page = 0; page < 10; ++page) {
    Seen s = dialogs(server, offset);
    ASSERT_FALSE(s.isError) << s.text;
    json answer = json::parse(s.text);
    // Adds an entry for the page before looking at its dialogs, so a page on which nothing is
    // listed stays visible as an empty one.
    names.emplace_back();
    for (const json& d : answer["dialogs"]) names.back().push_back(d["name"].get<std::string>());
    offset = answer["offset"].get<std::string>();
    tokens.push_back(offset);
    if (offset == "end") break;
  }
  // The walk over Telegram's pages is the one without a list (whose tokens are
  // chan-4201-5041-1700228000, chat-3201-40001-1700156000, user-2245-4501-1700138000, end).
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"peer_01", "pager_chan"}, {}, {"peer_44"}, {}}));
  // Ends the test unless there are four tokens, because the lines below use indexes up to 3.
  ASSERT_EQ(tokens.size(), 4u);
  // The end is not sealed: it names no dialog, and a client has to recognise it.
  EXPECT_EQ(tokens[3], "end");
  for (size_t i = 0; i < 3; ++i) {
    // One length for every dialog, and none of the plain form's parts.
    EXPECT_EQ(tokens[i].size(), tokens[0].size());
    EXPECT_EQ(tokens[i].find('-'), std::string::npos) << tokens[i];
  }

  // Made up, changed or another run's: refused, and Telegram is asked nothing.
  std::string changed = tokens[0];
  // Changes one character to another one for certain: '0' becomes '1', and whatever else is there
  // becomes '0'.
  changed[10] = changed[10] == '0' ? '1' : '0';
  // Started with the same environment, session and list, so the refusal of its token can only come
  // from its being another run.
  LiveServer other(env);
  const std::string otherToken = json::parse(dialogs(other, "").text)["offset"].get<std::string>();
  // Counted after the second server fetched its page, so that this request isn't taken for one
  // caused by the refused offsets.
  const size_t asked = Bodies("messages.getDialogs").size();
  // The plain token is a valid offset without a list, as the paging test shows. With a list it is
  // refused, as it would let a client choose where the page begins.
  for (const std::string& forged : {std::string("user-2245-4501-1700138000"), changed, otherToken}) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(ErrorOf(dialogs(server, forged)),
              "handler returned an error: failed to unmarshal offset: not an offset this server gave (pass the "
              "offset of the last answer, or none)");
  }
  EXPECT_EQ(Bodies("messages.getDialogs").size(), asked);

  // A basic group by its listed name, with the unread filter on top.
  LiveServer group(Env(Session(kPager), {"TG_ALLOW=chat(3201)"}));
  // Page 1 has no listed dialog here, but it still gives an offset, and that is what makes the
  // group on page 2 reachable.
  const std::string second = json::parse(dialogs(group, "").text)["offset"].get<std::string>();
  Seen page = dialogs(group, second);
  // Compared up to the offset, because a sealed offset is accepted by one run only and so can't be
  // written into a test as a fixed text.
  EXPECT_EQ(page.text.substr(0, page.text.find(",\"offset\":")),
            R"J({"dialogs":[{"name":"chat(3201)","type":"chat","title":"Pager Group","last_message":{"who":"Peer 01","when":"2023-11-16 23:03:20","text":"Group message","is_unread":true}}])J");
}

TEST_F(ToolsE2E, AllowListRefusesOtherDialogsBeforeReadingDraftingOrMarking) {
  Start(QP_TOOLS_FIXTURE, {kPager});
  // Allowed: by the name asked for, by the resolved username without case, by the resolved
  // contact's phone number.
  auto allowed = Serve(Session(kPager), {
      {"tg_dialog", {{"name", "15550002201"}, {"offset", 102}}},
      {"tg_dialog", {{"name", "peer_01"}, {"offset", 102}}},
      {"tg_dialog", {{"name", "Pager_Chan"}, {"offset", 5002}}},
      {"tg_read", {{"name", "peer_44"}}},
  }, nullptr, {kPagerAllow});
  // Reading by phone number and by username gives the same message, so both names lead to the same
  // peer. The offset 102 leaves message 101 alone on the page.
  const std::string first = R"J({"messages":[{"id":101,"who":"peer_01","from":"Peer 01","when":"2023-11-18 13:14:20","text":"History message 1"}],"offset":101})J";
  EXPECT_EQ(allowed[0].text, first);
  EXPECT_EQ(allowed[1].text, first);
  EXPECT_EQ(allowed[2].text, R"J({"messages":[{"id":5001,"from":"Pager Channel","when":"2023-11-17 18:23:20","text":"Channel post 1"}],"offset":5001})J");
  EXPECT_EQ(allowed[3].text, R"J({"result":"unread messages not found"})J");

  const std::string prefix = "handler returned an error: ";
  // The refusal repeats the name as it was asked for, without the blanks around it: " @peer_02 "
  // becomes "@peer_02", and a link stays a link. The chain before it depends on the tool.
  const struct {
    Call call;
    std::string error;
  } cases[] = {
      {{"tg_dialog", {{"name", "peer_02"}}},
       prefix + "failed to get history: callback: dialog not allowed: peer_02 (see TG_ALLOW)"},
      {{"tg_send", {{"name", " @peer_02 "}, {"text", "x"}}},
       prefix + "failed to send draft: callback: dialog not allowed: @peer_02 (see TG_ALLOW)"},
      {{"tg_read", {{"name", "https://t.me/peer_03"}}},
       prefix + "run client: callback: dialog not allowed: https://t.me/peer_03 (see TG_ALLOW)"},
      // A phone number that is no contact's, and a name that resolves to nobody, read the same.
      {{"tg_dialog", {{"name", "+1 555 000 9999"}}},
       prefix + "failed to get history: callback: dialog not allowed: +1 555 000 9999 (see TG_ALLOW)"},
      {{"tg_send", {{"name", "nobody_here"}, {"text", "x"}}},
       prefix + "failed to send draft: callback: dialog not allowed: nobody_here (see TG_ALLOW)"},
      {{"tg_read", {{"name", "chat(3201)"}}}, prefix + "run client: callback: dialog not allowed: chat(3201) (see TG_ALLOW)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.tool + " " + c.call.arguments.dump());
    const size_t before = sandbox_->Log().size();
    // One process per case, so the requests logged after `before` belong to this refusal and to no
    // other call.
    auto seen = Serve(Session(kPager), {c.call}, nullptr, {kPagerAllow});
    EXPECT_EQ(ErrorOf(seen[0]), c.error);
    // Only the connection's start and the name's resolution reached Telegram.
    for (const std::string& method : MethodsSince(before)) {
      EXPECT_TRUE(method == "help.getConfig" || method == "contacts.resolveUsername" ||
                  method == "contacts.getContacts")
          << method;
    }
  }
  // Totals over the whole test. The loop above already looked at the refused calls one by one;
  // this also holds the allowed calls to what they should have sent.
  for (const char* method : {"messages.getHistory", "messages.saveDraft", "messages.readHistory",
                             "channels.readHistory"}) {
    // What the allowed calls sent; the refused ones added nothing.
    const std::map<std::string, size_t> allowedCalls = {{"messages.getHistory", 3}, {"messages.readHistory", 1}};
    auto it = allowedCalls.find(method);
    // The three allowed tg_dialog calls make 3 histories, and tg_read of peer_44 makes 1 read
    // request. Methods missing from the map are expected 0 times.
    EXPECT_EQ(Bodies(method).size(), it == allowedCalls.end() ? 0 : it->second) << method;
  }
}

TEST_F(ToolsE2E, ReadOnlyOffersOnlyTheReadingTools) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // Written by hand and not through Serve, because the test needs tools/list, and because the
  // refused tools answer with a JSON-RPC error that Serve would count as a failure.
  std::string input =
      R"J({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})J"
      "\n"
      R"J({"jsonrpc":"2.0","id":2,"method":"tools/list"})J"
      "\n"
      R"J({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tg_send","arguments":{"name":"grace","text":"x"}}})J"
      "\n"
      R"J({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tg_read","arguments":{"name":"grace"}}})J"
      "\n";
  for (const char* value : {"1", "true"}) {
    SCOPED_TRACE(value);
    Outcome o = RunProgram({}, Env(Session(kAda), {std::string("TG_READ_ONLY=") + value}), input);
    ASSERT_EQ(o.status, 0) << o.err;
    // Kept by id, since the answers to calls written together may come in a different order.
    std::map<int, json> answers;
    size_t start = 0;
    for (size_t end; (end = o.out.find('\n', start)) != std::string::npos; start = end + 1) {
      json line = json::parse(o.out.substr(start, end - start));
      answers[line["id"].get<int>()] = line;
    }
    std::vector<std::string> tools;
    for (const json& t : answers[2]["result"]["tools"]) tools.push_back(t["name"].get<std::string>());
    // The list and the calls are both checked: leaving a tool out of the list would not by itself
    // keep a client from calling it.
    EXPECT_EQ(tools, (std::vector<std::string>{"tg_dialog", "tg_dialogs", "tg_me", "tg_search", "tg_topics"}));
    // The refusal reads as for a tool that doesn't exist. It is an error of the request and not a
    // tool result with isError.
    EXPECT_EQ(answers[3].dump(), R"J({"error":{"code":-32000,"message":"unknown tool: tg_send"},"id":3,"jsonrpc":"2.0"})J");
    EXPECT_EQ(answers[4].dump(), R"J({"error":{"code":-32000,"message":"unknown tool: tg_read"},"id":4,"jsonrpc":"2.0"})J");
  }
  // The flag on the command line does the same.
  Outcome flag = RunProgram({"--read-only"}, Env(Session(kAda)), input);
  EXPECT_NE(flag.out.find("unknown tool: tg_send"), std::string::npos) << flag.out;
  // These two checks must stay before the next loop, in which the tools are offered again and the
  // same input does draft and mark as read.
  EXPECT_TRUE(Bodies("messages.saveDraft").empty());
  EXPECT_TRUE(Bodies("messages.readHistory").empty());
  // False and 0 leave every tool.
  for (const char* value : {"0", "false", ""}) {
    // An empty value counts as not set, the same as 0 and false.
    Outcome off = RunProgram({}, Env(Session(kAda), {std::string("TG_READ_ONLY=") + value}), input);
    EXPECT_EQ(off.out.find("unknown tool"), std::string::npos) << value << off.out;
  }
}

TEST_F(ToolsE2E, ScopeAppliesToTheDryRun) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // The history check still runs, as it changes nothing. The two checks that would write are
  // reported as skipped with a reason, and the run still ends with status 0.
  Outcome readOnly = RunProgram({"--dry", "--read-only"}, Env(Session(kAda), {"TG_TEST_USERNAME=grace"}), "");
  EXPECT_EQ(readOnly.status, 0) << readOnly.err;
  EXPECT_EQ(readOnly.out, "");
  for (const char* line : {"Check GetHistory: OK",
                           "INF Check SendDraft: SKIP reason=\"read-only (TG_READ_ONLY): tg_send and tg_read are not offered\"",
                           "INF Check ReadHistory: SKIP reason=\"read-only (TG_READ_ONLY): tg_send and tg_read are not offered\""}) {
    EXPECT_NE(readOnly.err.find(line), std::string::npos) << line << "\n" << readOnly.err;
  }
  EXPECT_TRUE(Bodies("messages.saveDraft").empty());
  EXPECT_TRUE(Bodies("messages.readHistory").empty());
  // The count so far includes the history of the run above. The refused run below must leave it
  // unchanged.
  const size_t histories = Bodies("messages.getHistory").size();

  // The test dialog outside the list: the history check fails as any tool call would.
  Outcome outside = RunProgram({"--dry", "--allow", "quillnews"}, Env(Session(kAda), {"TG_TEST_USERNAME=grace"}), "");
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("FTL get histore: failed to get history: callback: dialog not allowed: grace (see TG_ALLOW)"),
            std::string::npos)
      << outside.err;
  // The same count as before shows that the list was consulted before the history was asked for,
  // not after.
  EXPECT_EQ(Bodies("messages.getHistory").size(), histories);
}

constexpr const char* kSam = "15550003001";

// Sam's list is three entries a page: a user without username and one with, a basic group, a
// private channel, a private and a public supergroup, and an archived user without username.
// Each is read, drafted into and marked read by the name the list gives it (and the dialog
// with a username by its id too), each time in a new process, which finds it by walking the
// dialog list.
TEST_F(ToolsE2E, EveryDialogIsReachedByTheNameTheListGivesIt) {
  Start(QP_THREADS_FIXTURE, {kSam});
  std::vector<std::string> names;
  std::string offset;
  // Ends at the token "end"; the limit of ten pages guards against a list that never gives it.
  for (int page = 0; page < 10 && offset != "end"; ++page) {
    Call call{"tg_dialogs"};
    if (!offset.empty()) call.arguments = {{"offset", offset}};
    json answer = json::parse(One(Session(kSam), call).text);
    for (const json& d : answer["dialogs"]) names.push_back(d["name"].get<std::string>());
    offset = answer["offset"].get<std::string>();
  }
  // quentin and open_team are shown by username, the others by kind and id. user(3103) is missing
  // because it is in the archive, which tg_dialogs doesn't show, yet the cases below reach it by
  // its id.
  EXPECT_EQ(names, (std::vector<std::string>{"quentin", "user(3101)", "chat(3201)", "channel(3301)", "channel(3302)",
                                             "open_team", "channel(3304)"}));

  const std::string nora = R"J({"messages":[{"id":32,"from":"Sam Self","when":"2023-11-19 16:04:20","text":"And so does Sam"},)J"
                           R"J({"id":31,"from":"Nora Nameless","when":"2023-11-19 16:03:20","text":"Nora writes without a from_id"}],"offset":31})J";
  // Used for "quentin" and for "user(3102)", which are two names of one dialog.
  const std::string quentin = R"J({"messages":[{"id":21,"who":"quentin","from":"Quentin Quick","when":"2023-11-19 18:50:00","text":"Quentin has a username"}],"offset":21})J";
  // The order of the rows matters for `read`: the row "quentin" marks the dialog as read, so
  // "user(3102)" after it finds nothing unread. `peer` shows that the access hash was found as
  // well, which a name of kind and id doesn't contain. A basic group has none.
  const struct {
    std::string name;
    std::string history;
    std::string peer;  // as the draft request carries it
    std::string read;
  } cases[] = {
      {"user(3101)", nora, "inputPeerUser{user_id:3101 access_hash:7310100100}", "done"},
      {"quentin", quentin, "inputPeerUser{user_id:3102 access_hash:7310200200}", "done"},
      {"user(3102)", quentin, "inputPeerUser{user_id:3102 access_hash:7310200200}", "unread messages not found"},
      {"chat(3201)",
       R"J({"messages":[{"id":42,"who":"quentin","from":"Quentin Quick","when":"2023-11-19 13:17:40","text":"Yes!","reply_to":41},)J"
       R"J({"id":41,"from":"Nora Nameless","when":"2023-11-19 13:16:40","text":"Dinner on Sunday?"}],"offset":41})J",
       "inputPeerChat{chat_id:3201}", "done"},
      {"channel(3301)", R"J({"messages":[{"id":51,"from":"Private Notes","when":"2023-11-19 10:30:00","text":"A note to myself"}],"offset":51})J",
       "inputPeerChannel{channel_id:3301 access_hash:8330100100}", "done"},
      {"channel(3302)", R"J({"messages":[{"id":61,"from":"Nora Nameless","when":"2023-11-19 07:43:20","text":"Team meeting at ten"}],"offset":61})J",
       "inputPeerChannel{channel_id:3302 access_hash:8330200200}", "done"},
      {" channel(3303) ", R"J({"messages":[{"id":71,"who":"quentin","from":"Quentin Quick","when":"2023-11-19 04:56:40","text":"Open to all"}],"offset":71})J",
       "inputPeerChannel{channel_id:3303 access_hash:8330300300}", "unread messages not found"},
      {"user(3103)", R"J({"messages":[{"id":11,"from":"Pia Archived","when":"2023-11-20 22:36:40","text":"Archived, but still here"}],"offset":11})J",
       "inputPeerUser{user_id:3103 access_hash:7310300300}", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembers how many drafts there were, so that the comparison below looks at the ones of this
    // row alone.
    const size_t drafts = Bodies("messages.saveDraft").size();
    // Three separate runs, so reading, drafting and marking each have to find the dialog for
    // themselves and can't use what an earlier call learned.
    auto seen = Serve(Session(kSam), {{"tg_dialog", {{"name", c.name}}}});
    EXPECT_EQ(seen[0].text, c.history);
    seen = Serve(Session(kSam), {{"tg_send", {{"name", c.name}, {"text", "Hi"}}}});
    EXPECT_EQ(seen[0].text, R"J({"success":true})J");
    seen = Serve(Session(kSam), {{"tg_read", {{"name", c.name}}}});
    EXPECT_EQ(seen[0].text, R"J({"result":")J" + c.read + R"J("})J");
    const std::vector<std::string> sent = Bodies("messages.saveDraft");
    // Comparing the rest of the list with a single element also checks that exactly one draft was
    // sent.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(drafts), sent.end()),
              std::vector<std::string>{"messages.saveDraft{peer:" + c.peer + R"J( message:"Hi"})J"});
  }
  const std::string history = "handler returned an error: failed to get history: callback: ";
  EXPECT_EQ(ErrorOf(One(Session(kSam), {"tg_dialog", {{"name", "user(1004)"}}})),
            history + "failed to resolve name: dialog not found: user(1004)");
  // The walks: 100 dialogs a page, the main list, then the archive when the dialog is not found.
  std::vector<std::string> walk = Bodies("messages.getDialogs");
  // Keeps the requests with limit 100, which are the lookups. The pages that tg_dialogs asked for
  // have limit 0 and drop out.
  walk.erase(std::remove_if(walk.begin(), walk.end(), [](const std::string& b) { return b.find("limit:100") == std::string::npos; }),
             walk.end());
  std::sort(walk.begin(), walk.end());
  // unique removes neighbours only, so it relies on the sort before it. The many runs repeat the
  // same steps, and what counts here is which different requests there were.
  walk.erase(std::unique(walk.begin(), walk.end()), walk.end());
  // folder_id:1 is the archive; the other three are the main list page by page. The second page
  // starts after message 32 of user(3101): 1700390060 is 10:34:20 UTC, shown as 16:04:20. The
  // third starts after message 61 of channel(3302). The offset peers carry access hash 0, like
  // those of tg_dialogs.
  EXPECT_EQ(walk, (std::vector<std::string>{
                      "messages.getDialogs{folder_id:1 offset_date:0 offset_id:0 offset_peer:inputPeerEmpty{} limit:100 hash:0}",
                      "messages.getDialogs{offset_date:0 offset_id:0 offset_peer:inputPeerEmpty{} limit:100 hash:0}",
                      "messages.getDialogs{offset_date:1700360000 offset_id:61 offset_peer:inputPeerChannel{channel_id:3302 access_hash:0} limit:100 hash:0}",
                      "messages.getDialogs{offset_date:1700390060 offset_id:32 offset_peer:inputPeerUser{user_id:3101 access_hash:0} limit:100 hash:0}"}));

  // An entry in either form admits the dialog under both names; others are refused before
  // anything is read.
  const struct {
    std::string allow, name, error;
  } scoped[] = {
      {"TG_ALLOW=user(3102)", "quentin", ""},
      {"TG_ALLOW=quentin", "user(3102)", ""},
      {"TG_ALLOW=chat(3201)", "chat(3201)", ""},
      {"TG_ALLOW=user(3101)", "channel(3302)", history + "dialog not allowed: channel(3302) (see TG_ALLOW)"},
      {"TG_ALLOW=quentin", "chat(3201)", history + "dialog not allowed: chat(3201) (see TG_ALLOW)"},
  };
  for (const auto& c : scoped) {
    SCOPED_TRACE(c.allow + " " + c.name);
    const size_t histories = Bodies("messages.getHistory").size();
    EXPECT_EQ(ErrorOf(Serve(Session(kSam), {{"tg_dialog", {{"name", c.name}}}}, nullptr, {c.allow})[0]), c.error);
    // An admitted call adds one history request and a refused one adds none.
    EXPECT_EQ(Bodies("messages.getHistory").size(), histories + (c.error.empty() ? 1 : 0));
  }
}

// After a dialog list, its dialogs are addressed with what that answer carried: no lookup.
TEST_F(ToolsE2E, ADialogListSparesTheLookup) {
  Start(QP_THREADS_FIXTURE, {kSam});
  // One process for the whole test: what it tests is knowledge kept in memory, and that would be
  // lost between separate runs.
  LiveServer server(Env(Session(kSam)));
  // The id can be 1 each time because one question is answered before the next is sent. An answer
  // that isn't a JSON object gives "", which fails the caller's comparison instead of throwing.
  auto call = [&](const std::string& tool, const json& arguments) {
    json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    json answer = json::parse(server.Ask(request.dump()), nullptr, false);
    return answer.is_object() ? answer["result"]["content"][0]["text"].get<std::string>() : std::string();
  };
  // Tells lookups from list pages by their limit of 100.
  auto lookups = [&] {
    std::vector<std::string> out;
    for (const std::string& b : Bodies("messages.getDialogs")) {
      if (b.find("limit:100") != std::string::npos) out.push_back(b);
    }
    return out;
  };
  EXPECT_NE(call("tg_dialogs", json::object()).find(R"J("name":"user(3101)")J"), std::string::npos);
  EXPECT_EQ(call("tg_read", {{"name", "user(3101)"}}), R"J({"result":"done"})J");
  // The access hash in the request can only come from the list's answer, as the name holds just
  // the id and no lookup was made.
  EXPECT_EQ(Bodies("messages.readHistory"),
            std::vector<std::string>{"messages.readHistory{peer:inputPeerUser{user_id:3101 access_hash:7310100100} max_id:0}"});
  EXPECT_TRUE(lookups().empty());
  // A dialog of a later page is looked up once; then it is known too.
  EXPECT_EQ(call("tg_send", {{"name", "channel(3302)"}, {"text", "x"}}), R"J({"success":true})J");
  const std::vector<std::string> walked = lookups();
  // channel(3302) is on the second page of the list, so the lookup takes two requests and stops
  // there without going on to the third page or the archive.
  EXPECT_EQ(walked.size(), 2u);
  EXPECT_EQ(call("tg_read", {{"name", "channel(3302)"}}), R"J({"result":"done"})J");
  // Compares the whole list with the one from before, so a repeated lookup would show as a longer
  // list.
  EXPECT_EQ(lookups(), walked);
}

// Each kind of media gets its short description (the forum's "Media" topic holds one of each).
TEST_F(ToolsE2E, MediaIsDescribedNeverDownloaded) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // The offset 631 puts message 630 first. Without a thread the page runs across the topics, so it
  // also holds messages of other topics, which have no media.
  json page = json::parse(One(Session(kAda), {"tg_dialog", {{"name", "channel(4003)"}, {"offset", 631}}}).text);
  // A message without media gets "", which tells it apart from a message that isn't on the page at
  // all.
  std::map<int64_t, std::string> media;
  for (const json& m : page["messages"]) media[m["id"].get<int64_t>()] = m.value("media", "");
  const std::map<int64_t, std::string> expected = {
      {621, "photo"},          {622, "video 0:42"},         {623, "voice 0:12"},
      {624, "audio \"Title\" 3:05"}, {625, "document \"report.pdf\" 1.2 MB"}, {626, "sticker 😀"},
      {627, "poll \"Question?\""}, {628, "location"},   {629, "contact"},
      {630, "link preview"},   {614, ""},                   {613, ""},
      {612, ""},               {611, ""},                   {602, ""},
  };
  EXPECT_EQ(media, expected);
  // A message with media only has no text; one with a caption keeps it.
  EXPECT_FALSE(page["messages"][9].contains("text")) << page["messages"][9].dump();
  // The page runs from newest to oldest, so index 5 is message 625 (630 minus 5). Its caption
  // stays in "text" beside the description. dump() of the parsed object sorts the keys, so the
  // order here is not the one quillpost writes.
  EXPECT_EQ(page["messages"][5].dump(),
            R"J({"from":"Ada Lovelace","id":625,"media":"document \"report.pdf\" 1.2 MB","text":"The numbers","when":"2023-11-14 00:00:50","who":"ada_l"})J");
}

// The forum of the demo account: its topics, a topic's messages, and drafts and read marks in
// a topic; the channel's post comments, kept in its discussion group, by the channel's name.
TEST_F(ToolsE2E, TopicsAndThreads) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // Topics, a topic's messages, a continued page and a post's comments, followed by four calls
  // that must fail: two dialogs that aren't forums, an offset of the wrong form and a thread that
  // doesn't exist.
  auto seen = Serve(Session(kAda), {
      {"tg_topics", {{"name", "channel(4003)"}}},
      {"tg_dialog", {{"name", "channel(4003)"}, {"thread", 610}}},
      {"tg_dialog", {{"name", "channel(4003)"}, {"thread", 610}, {"offset", 613}}},
      {"tg_dialog", {{"name", "channel(4004)"}, {"thread", 701}}},
      {"tg_topics", {{"name", "quilldevs"}}},
      {"tg_topics", {{"name", "chat(3001)"}}},
      {"tg_topics", {{"name", "channel(4003)"}, {"offset", "1-2"}}},
      {"tg_dialog", {{"name", "channel(4003)"}, {"thread", 999}}},
  });
  // Pinned topics come first. "unread" is a count that is there even when it is 0, while "pinned",
  // "closed" and "is_unread" appear only when they are true. All the topics fit on one page, so
  // there is no offset.
  EXPECT_EQ(seen[0].text,
            R"J({"topics":[{"id":601,"title":"Announcements","unread":0,"last_message":{"who":"Ada Lovelace","when":"2023-11-13 23:56:50","text":"Welcome! One topic per question, please."},"pinned":true},)J"
            R"J({"id":640,"title":"Old ideas","unread":0,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:03:30","text":"A dark mode for the log book"},"closed":true},)J"
            R"J({"id":620,"title":"Media","unread":1,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:01:40","text":"https://example.org/","media":"link preview","is_unread":true}},)J"
            R"J({"id":610,"title":"Help","unread":2,"last_message":{"who":"Grace Hopper","when":"2023-11-13 23:59:00","text":"And a basic group is chat(3001).","is_unread":true}}]})J");
  EXPECT_EQ(seen[1].text,
            R"J({"messages":[{"id":614,"who":"grace","from":"Grace Hopper","when":"2023-11-13 23:59:00","text":"And a basic group is chat(3001)."},)J"
            R"J({"id":613,"from":"Alan","when":"2023-11-13 23:58:50","text":"Thanks, that works.","reply_to":612},)J"
            R"J({"id":612,"who":"grace","from":"Grace Hopper","when":"2023-11-13 23:58:40","text":"Take the name tg_dialogs gives it, such as user(1003).","reply_to":611},)J"
            R"J({"id":611,"from":"Alan","when":"2023-11-13 23:58:30","text":"How do I name a dialog that has no username?"}],"offset":611})J");
  // The thread and the offset work together: 613 is excluded and the page goes on below it, still
  // within topic 610.
  EXPECT_EQ(seen[2].text,
            R"J({"messages":[)J"
            R"J({"id":612,"who":"grace","from":"Grace Hopper","when":"2023-11-13 23:58:40","text":"Take the name tg_dialogs gives it, such as user(1003).","reply_to":611},)J"
            R"J({"id":611,"from":"Alan","when":"2023-11-13 23:58:30","text":"How do I name a dialog that has no username?"}],"offset":611})J");
  // The post's comments, from the discussion group, by the channel's name and the post's id.
  EXPECT_EQ(seen[3].text,
            R"J({"messages":[{"id":803,"from":"Alan","when":"2023-11-13 21:15:00","text":"Hello from user(1003)!","reply_to":802},)J"
            R"J({"id":802,"who":"grace","from":"Grace Hopper","when":"2023-11-13 21:13:20","text":"Finally, Alan can be named."}],"offset":802})J");
  // A supergroup without topics and a basic group get the same answer, though they are different
  // kinds of peer.
  EXPECT_EQ(ErrorOf(seen[4]), "handler returned an error: failed to get topics: callback: dialog is not a forum: quilldevs");
  EXPECT_EQ(ErrorOf(seen[5]), "handler returned an error: failed to get topics: callback: dialog is not a forum: chat(3001)");
  EXPECT_EQ(ErrorOf(seen[6]), "handler returned an error: failed to unmarshal offset: invalid format");
  EXPECT_EQ(ErrorOf(seen[7]), "handler returned an error: failed to get history: callback: failed to get history: "
                              "rpcDoRequest: rpc error code 400: MSG_ID_INVALID");
  // A single request for four tg_topics calls. The two dialogs that aren't forums and the
  // malformed offset "1-2" are turned down before Telegram is asked for topics.
  EXPECT_TRUE(Bodies("channels.getForumTopics").size() == 1);

  // Drafts: into a topic, as a reply within it, as a comment, as a reply; one process each.
  for (const Call& call : std::vector<Call>{
           {"tg_send", {{"name", "channel(4003)"}, {"text", "In the topic"}, {"thread", 610}}},
           {"tg_send", {{"name", "channel(4003)"}, {"text", "To Grace"}, {"thread", 610}, {"reply_to", 612}}},
           {"tg_send", {{"name", "channel(4004)"}, {"text", "A comment"}, {"thread", 701}}},
           {"tg_send", {{"name", "grace"}, {"text", "Yes, a moth"}, {"reply_to", 102}}}}) {
    EXPECT_EQ(One(Session(kAda), call).text, R"J({"success":true})J") << call.arguments.dump();
  }
  // In a topic both ids are sent: reply_to_msg_id is the message replied to, or the topic itself
  // when none is given, and top_msg_id is the topic. So thread 610 gives 610 and 610, and with
  // reply_to 612 it gives 612 and 610. The comment goes to the discussion group 4005, where post
  // 701 has the id 801. Without a thread top_msg_id is left out and flags is 0.
  EXPECT_EQ(Bodies("messages.saveDraft"),
            (std::vector<std::string>{
                "messages.saveDraft{reply_to:inputReplyToMessage{flags:1 reply_to_msg_id:610 top_msg_id:610} "
                "peer:inputPeerChannel{channel_id:4003 access_hash:8400300300} message:\"In the topic\"}",
                "messages.saveDraft{reply_to:inputReplyToMessage{flags:1 reply_to_msg_id:612 top_msg_id:610} "
                "peer:inputPeerChannel{channel_id:4003 access_hash:8400300300} message:\"To Grace\"}",
                "messages.saveDraft{reply_to:inputReplyToMessage{flags:1 reply_to_msg_id:801 top_msg_id:801} "
                "peer:inputPeerChannel{channel_id:4005 access_hash:8400500500} message:\"A comment\"}",
                "messages.saveDraft{reply_to:inputReplyToMessage{flags:0 reply_to_msg_id:102} "
                "peer:inputPeerUser{user_id:1002 access_hash:7100200200} message:\"Yes, a moth\"}"}));
  // Read marks: a topic, the same again, a post's comments.
  std::vector<std::string> results;
  // One process after another, so the results and the requests come in a fixed order. The second
  // call repeats the first to show the answer when nothing is left unread.
  for (const Call& call : std::vector<Call>{{"tg_read", {{"name", "channel(4003)"}, {"thread", 610}}},
                                            {"tg_read", {{"name", "channel(4003)"}, {"thread", 610}}},
                                            {"tg_read", {{"name", "channel(4004)"}, {"thread", 701}}}}) {
    results.push_back(One(Session(kAda), call).text);
  }
  EXPECT_EQ(results, (std::vector<std::string>{R"J({"result":"done"})J", R"J({"result":"unread messages not found"})J",
                                               R"J({"result":"done"})J"}));
  // read_max_id is the newest message of the topic, 614. The request is expected twice because it
  // goes out even when nothing is unread. For the comments the ids are those of the discussion
  // group, 801 and 803, not the channel's 701.
  const std::string topic = "messages.readDiscussion{peer:inputPeerChannel{channel_id:4003 access_hash:8400300300} "
                            "msg_id:610 read_max_id:614}";
  EXPECT_EQ(Bodies("messages.readDiscussion"),
            (std::vector<std::string>{topic, topic,
                                      "messages.readDiscussion{peer:inputPeerChannel{channel_id:4005 "
                                      "access_hash:8400500500} msg_id:801 read_max_id:803}"}));
  // The topic read is no longer unread.
  EXPECT_EQ(One(Session(kAda), {"tg_topics", {{"name", "channel(4003)"}}}).text,
            R"J({"topics":[{"id":601,"title":"Announcements","unread":0,"last_message":{"who":"Ada Lovelace","when":"2023-11-13 23:56:50","text":"Welcome! One topic per question, please."},"pinned":true},)J"
            R"J({"id":640,"title":"Old ideas","unread":0,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:03:30","text":"A dark mode for the log book"},"closed":true},)J"
            R"J({"id":620,"title":"Media","unread":1,"last_message":{"who":"Grace Hopper","when":"2023-11-14 00:01:40","text":"https://example.org/","media":"link preview","is_unread":true}},)J"
            R"J({"id":610,"title":"Help","unread":0,"last_message":{"who":"Grace Hopper","when":"2023-11-13 23:59:00","text":"And a basic group is chat(3001)."}}]})J");
}

// Sam's forum has four topics and pages of three.
TEST_F(ToolsE2E, TopicsArePaged) {
  Start(QP_THREADS_FIXTURE, {kSam});
  auto first = One(Session(kSam), {"tg_topics", {{"name", "channel(3304)"}}});
  // The offset begins with the date, the last message and the id of the last topic shown:
  // 1700300300 is 09:38:20 UTC, the 15:08:20 of "Holidays", whose last message is 111 and whose id
  // is 110.
  EXPECT_EQ(first.text,
            R"J({"topics":[{"id":130,"title":"Books","unread":1,"last_message":{"who":"Quentin Quick","when":"2023-11-18 15:15:00","text":"Books","media":"photo","is_unread":true}},)J"
            R"J({"id":120,"title":"Garden","unread":0,"last_message":{"who":"Nora Nameless","when":"2023-11-18 15:11:40","text":"Garden"},"closed":true},)J"
            R"J({"id":110,"title":"Holidays","unread":0,"last_message":{"who":"Quentin Quick","when":"2023-11-18 15:08:20","text":"Holidays"}}],"offset":"1700300300-111-110-3"})J");
  // Passes the offset on as it was given. value() turns a missing offset into "", so the failure
  // would show in the comparisons below instead of as an exception.
  auto second = One(Session(kSam), {"tg_topics", {{"name", "channel(3304)"}, {"offset", json::parse(first.text).value("offset", "")}}});
  // The last page has no offset at all, unlike the dialog list with its "end".
  EXPECT_EQ(second.text,
            R"J({"topics":[{"id":100,"title":"Recipes","unread":1,"last_message":{"who":"Nora Nameless","when":"2023-11-18 15:05:00","text":"Recipes","is_unread":true}}]})J");
  // The first three numbers of the offset appear as offset_date, offset_id and offset_topic.
  // quillpost asks for 20 topics in both requests; the pages are shorter because the sandbox gives
  // three at a time.
  EXPECT_EQ(Bodies("channels.getForumTopics"),
            (std::vector<std::string>{"channels.getForumTopics{channel:inputChannel{channel_id:3304 access_hash:8330400400} "
                                      "offset_date:0 offset_id:0 offset_topic:0 limit:20}",
                                      "channels.getForumTopics{channel:inputChannel{channel_id:3304 access_hash:8330400400} "
                                      "offset_date:1700300300 offset_id:111 offset_topic:110 limit:20}"}));
}

// A thread of a dialog outside the list is refused before anything is asked about it; the
// comments of an allowed channel may be read although they live in another group.
TEST_F(ToolsE2E, ThreadsFollowTheScope) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  const std::string prefix = "handler returned an error: ";
  // A call for each tool that takes a thread or lists topics, all on dialogs outside the list. The
  // refusal has to come before the thread is looked up, since the lookup itself would already tell
  // something about the dialog.
  auto refused = Serve(Session(kAda), {
      {"tg_topics", {{"name", "channel(4003)"}}},
      {"tg_dialog", {{"name", "channel(4004)"}, {"thread", 701}}},
      {"tg_send", {{"name", "channel(4003)"}, {"text", "x"}, {"thread", 610}}},
      {"tg_read", {{"name", "channel(4004)"}, {"thread", 701}}},
  }, nullptr, {"TG_ALLOW=grace"});
  EXPECT_EQ(ErrorOf(refused[0]), prefix + "failed to get topics: callback: dialog not allowed: channel(4003) (see TG_ALLOW)");
  EXPECT_EQ(ErrorOf(refused[1]), prefix + "failed to get history: callback: dialog not allowed: channel(4004) (see TG_ALLOW)");
  EXPECT_EQ(ErrorOf(refused[2]), prefix + "failed to send draft: callback: dialog not allowed: channel(4003) (see TG_ALLOW)");
  EXPECT_EQ(ErrorOf(refused[3]), prefix + "run client: callback: dialog not allowed: channel(4004) (see TG_ALLOW)");
  // Includes the methods that would find a thread or its discussion group, not just those that
  // would read or change something.
  for (const char* method : {"channels.getForumTopics", "messages.getReplies", "messages.getDiscussionMessage",
                             "messages.saveDraft", "messages.readDiscussion"}) {
    EXPECT_TRUE(Bodies(method).empty()) << method;
  }
  // The list names the channel and not the group with its comments. The check is made on the name
  // that was asked for, and the group is reached through it.
  auto allowed = Serve(Session(kAda), {{"tg_dialog", {{"name", "channel(4004)"}, {"thread", 701}}}}, nullptr,
                       {"TG_ALLOW=channel(4004)"});
  EXPECT_EQ(ErrorOf(allowed[0]), "");
}

TEST_F(ToolsE2E, BadAllowEntriesStopTheStartBeforeAnyConnection) {
  Start(QP_SANDBOX_FIXTURE, {kAda});
  // Nothing is sent before this point by quillpost, and the size must be the same at the end, so
  // even a bare connection would be noticed.
  const size_t before = sandbox_->Log().size();
  // A call that a server would answer. With an entry that can't be read it must stay without an
  // answer, which the empty standard output shows.
  const std::string input =
      R"J({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tg_me","arguments":{}}})J" "\n";
  // The list can come from the environment or from --allow, and the message begins with the one
  // that was used. One bad entry is enough to stop the start, even after a good one as in the
  // first case. The last case is a no-break space in UTF-8, which counts as blank too.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fatal;
  } cases[] = {
      {{}, {"TG_ALLOW=grace, https://example.com/x"},
       "TG_ALLOW: invalid entry \"https://example.com/x\": invalid domain \"https://example.com/x\""},
      {{"--dry", "--allow", "t.me/+AbC"}, {"TG_TEST_USERNAME=grace"},
       "--allow: invalid entry \"t.me/+AbC\": unexpected deeplink type \"join\""},
      // Separators alone would otherwise open every dialog.
      {{}, {"TG_ALLOW=,"}, "TG_ALLOW: lists no dialog (an empty or unset list allows every dialog)"},
      {{}, {"TG_ALLOW= , "}, "TG_ALLOW: lists no dialog (an empty or unset list allows every dialog)"},
      {{}, {"TG_ALLOW=\t"}, "TG_ALLOW: lists no dialog (an empty or unset list allows every dialog)"},
      {{"--allow", "\xc2\xa0"}, {}, "--allow: lists no dialog (an empty or unset list allows every dialog)"},
  };
  for (const auto& c : cases) {
    Outcome o = RunProgram(c.args, Env(Session(kAda), c.env), input);
    EXPECT_EQ(o.status, 1) << c.fatal;
    EXPECT_EQ(o.out, "");
    // The line feed at the end and " FTL " at the start make sure that the whole message is
    // compared, not just a part of a longer one.
    EXPECT_NE(o.err.find(" FTL " + c.fatal + "\n"), std::string::npos) << o.err;
  }
  // Compared once after the loop, which covers the server runs and the dry run together.
  EXPECT_EQ(sandbox_->Log().size(), before);
}

}  // namespace
