/*
 * Runs the QR login conversation against FakeQr, a scripted server with a clock that moves solely
 * when the conversation waits, so minutes of login pass at once and times can be compared exactly.
 * A test sets the export answers, the scan times and the answers to other requests, passes Io() to
 * QrLoginConversation, then compares the recorded exports, links, moves and requests with what it
 * expects. Token and TokensThen build the usual export answers. The link, update and limit text
 * helpers are tested directly, without the fake.
 */
#include "telegram/login/qr_login.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "crypto/test_vectors.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using crypto::testing::LoadVectors;
using crypto::testing::Unhex;

// Carries the failure twice: as the readable text that the expected outcomes quote, and as
// RpcErrorInfo with the code and message.
Error Rpc(int32_t code, const std::string& message) {
  return Error("rpcDoRequest: rpc error code " + std::to_string(code) + ": " + message,
               RpcErrorInfo{code, message, message, std::nullopt});
}

const nlohmann::json& SrpCase() {
  // Loaded on first use and kept for the whole run, so the returned reference stays valid.
  static const nlohmann::json c = LoadVectors("srp.json")["cases"][0];
  return c;
}

tl::Object User() {
  return tl::Object(tl::names::kUser).Set(tl::fields::kId, int64_t{5001}).Set(tl::fields::kFirstName, "Ada");
}
tl::Object Success() {
  return tl::Object(tl::names::kAuthLoginTokenSuccess)
      .Set(tl::fields::kAuthorization, tl::Object(tl::names::kAuthAuthorization).Set(tl::fields::kUser, User()));
}

const AppCredentials kApp{12345, "0123456789abcdef0123456789abcdef"};

// The conversation's world on a fake clock: Telegram's answers to the exports (in order),
// scans at set times, and what the conversation did and when.
struct FakeQr {
  struct Step {
    std::string method;
    std::function<Result<tl::Value>()> answer;
  };

  std::chrono::steady_clock::time_point start{};
  milliseconds at{0};  // time since start
  // Each export's answer, given the export's number (0 first) and the time it is made.
  std::function<Result<tl::Value>(int n, milliseconds at)> exportAnswer;
  // Must be in ascending order, because waitForScan looks at the front entry alone.
  std::deque<milliseconds> scans;      // updateLoginToken arrives at these times
  // Matched by position: the first non-export request must have the first step's method, and so
  // on.
  std::vector<Step> others;            // scripted answers to every other request
  // Left empty, moveTo succeeds.
  std::optional<Status> moveResult;

  std::vector<milliseconds> exports;   // when each export was made
  std::vector<std::pair<milliseconds, std::string>> shown;
  std::vector<std::string> sent;       // methods of the other requests
  std::vector<int32_t> moves;
  std::vector<tl::Object> requests;    // every request, in order

  // The callbacks capture this, so the FakeQr must outlive the returned QrLoginIo and must not be
  // moved while it is in use.
  QrLoginIo Io() {
    QrLoginIo io;
    io.exportToken = [this](const tl::Object& request) -> Result<tl::Value> {
      requests.push_back(request);
      exports.push_back(at);
      // The export was recorded just above, so size minus one is its number, starting at 0. The
      // clock does not advance here: requests take no time.
      return exportAnswer(static_cast<int>(exports.size()) - 1, at);
    };
    io.invoke = [this](const tl::Object& request) -> Result<tl::Value> {
      requests.push_back(request);
      sent.emplace_back(request.Name());
      size_t i = sent.size() - 1;
      // A request beyond the script or out of order fails with its method name, which then shows
      // up in the conversation's error instead of passing unnoticed.
      if (i >= others.size() || others[i].method != sent.back()) {
        return Error("unscripted request " + sent.back());
      }
      return others[i].answer();
    };
    io.moveTo = [this](int32_t dc) -> Status {
      moves.push_back(dc);
      return moveResult ? *moveResult : Status::Ok();
    };
    io.waitForScan = [this](QrLoginIo::SteadyTime until) -> Result<bool> {
      milliseconds limit = std::chrono::duration_cast<milliseconds>(until - start);
      // A wait that ended now or earlier would leave the fake clock standing, and the conversation
      // could loop without getting anywhere.
      EXPECT_GT(limit, at) << "waits for a time that has passed";
      // A scan due exactly at the end of the wait still counts as a scan, not as a timeout.
      if (!scans.empty() && scans.front() <= limit) {
        // A scan whose time has already passed is delivered at once; max keeps the clock from
        // running backwards.
        at = std::max(at, scans.front());
        scans.pop_front();
        return true;
      }
      at = std::max(at, limit);
      return false;
    };
    io.show = [this](const std::string& link) -> Status {
      shown.emplace_back(at, link);
      return Status::Ok();
    };
    // Both clocks are derived from the same offset, so they advance together and a token's
    // remaining life shrinks as the conversation waits.
    io.now = [this] { return start + at; };
    // Unix time 1'700'000'000 at the start.
    io.wallNow = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + at;
    };
    return io;
  }
};

// A login token that expires `life` after the Unix start of the fake clock (whole seconds).
Result<tl::Value> Token(int n, std::chrono::seconds expiresAt) {
  // The number goes into the token's first byte, 0xf0 for n = 0 and 0xf1 for n = 1, so different
  // numbers up to 15 give different links. Passing the same number twice produces an unchanged
  // token.
  return tl::Value(tl::Object(tl::names::kAuthLoginToken)
                       .Set(tl::fields::kExpires, static_cast<int32_t>(1'700'000'000 + expiresAt.count()))
                       .Set(tl::fields::kToken, Bytes(1, static_cast<char>(0xf0 + n)) + "tok"));
}

// Tokens of 30 s each, counted from the export, until `success` exports have been made.
std::function<Result<tl::Value>(int, milliseconds)> TokensThen(
    int success, std::function<Result<tl::Value>()> last = [] { return tl::Value(Success()); }) {
  return [success, last](int n, milliseconds at) -> Result<tl::Value> {
    // Exports are numbered from 0, so TokensThen(1) answers the first with a token and the second
    // with last. A count of 1000 is never reached within the default limit and stands for a login
    // that nobody scans.
    if (n == success) return last();
    // Rounded down to whole seconds, as expiry dates have no fractions: a token exported at 1.2 s
    // would expire at 31 s.
    return Token(n, std::chrono::duration_cast<std::chrono::seconds>(at) + 30s);
  };
}

TEST(QrLoginTest, LinkIsTheTokenInUrlSafeBase64) {
  // The first three bytes split into the values 62, 63, 62, 63, which are the two characters where
  // the URL-safe alphabet differs from plain base64. The fourth byte gives AQ, with no == after
  // it.
  EXPECT_EQ(LoginLink(std::string("\xfb\xff\xbf\x01", 4)), "tg://login?token=-_-_AQ");
  EXPECT_EQ(LoginLink(""), "tg://login?token=");
  EXPECT_EQ(NoScanText(5min), "no scan within 5 minutes");
  EXPECT_EQ(NoScanText(1min), "no scan within 1 minute");
  // 90 s is not a whole number of minutes, so the text falls back to seconds.
  EXPECT_EQ(NoScanText(90s), "no scan within 90 seconds");
}

TEST(QrLoginTest, UpdatesThatAnnounceTheScan) {
  auto with = [](std::vector<tl::Object> updates, const char* kind) {
    tl::Vector list;
    for (auto& u : updates) list.push_back(tl::Value(std::move(u)));
    return tl::Value(tl::Object(kind).Set(tl::fields::kUpdates, std::move(list)));
  };
  tl::Object other(tl::names::kUpdateConfig);
  EXPECT_TRUE(AnnouncesLoginToken(
      tl::Value(tl::Object(tl::names::kUpdateShort).Set(tl::fields::kUpdate, tl::Object(tl::names::kUpdateLoginToken)))));
  EXPECT_FALSE(AnnouncesLoginToken(tl::Value(tl::Object(tl::names::kUpdateShort).Set(tl::fields::kUpdate, other))));
  EXPECT_TRUE(AnnouncesLoginToken(with({other, tl::Object(tl::names::kUpdateLoginToken)}, "updates")));
  EXPECT_TRUE(AnnouncesLoginToken(with({tl::Object(tl::names::kUpdateLoginToken)}, "updatesCombined")));
  EXPECT_FALSE(AnnouncesLoginToken(with({other}, "updates")));
  // This kind has no list of updates and must be turned down by its name, before a list is read.
  EXPECT_FALSE(AnnouncesLoginToken(tl::Value(tl::Object(tl::names::kUpdatesTooLong))));
}

// Checks when exports happen and how many codes are drawn, with the default timings. In "many
// updates" the scan at 100 ms moves the next export from 30 s to 1 s, and the one at 200 ms is
// used up during that gap. The scans at 1.1 s and 1.2 s lead in the same way to the export at 2 s,
// and the one at 2.05 s to the export at 3 s, which succeeds. The three earlier exports each
// brought a new token, hence three codes.
TEST(QrLoginTest, Timing) {
  struct Case {
    std::string name;
    std::function<Result<tl::Value>(int, milliseconds)> answers;
    std::deque<milliseconds> scans;
    std::vector<milliseconds> exports;  // when the conversation exported
    size_t shown;                       // codes drawn
  } cases[] = {
      {"scan while the first code is live", TokensThen(1), {7s}, {0s, 7s}, 1},
      // Exports stay a second apart, also right after a scan.
      {"scan at once", TokensThen(1), {200ms}, {0s, 1s}, 1},
      // The code expires after 2.5 s: a new one is drawn; the scan then ends the login.
      {"code expires before the scan",
       [](int n, milliseconds at) -> Result<tl::Value> {
         if (n == 2) return tl::Value(Success());
         // The second code is live from 3 s to 6 s, so the scan at 4 s falls within it. By then
         // the gap since the export at 3 s is just over, and the third export follows at once.
         return Token(n, n == 0 ? 3s : 6s);  // 3 s and 6 s after the start (Unix seconds)
       },
       {4s},
       {0s, 3s, 4s},
       2},
      // A code that comes back unchanged is not drawn again.
      {"same token again",
       [](int n, milliseconds at) -> Result<tl::Value> {
         if (n == 2) return tl::Value(Success());
         // The number is fixed at 0, so the token keeps its bytes while its expiry moves on. The
         // export at 2 s therefore renews the wait without a second drawing.
         return Token(0, std::chrono::duration_cast<std::chrono::seconds>(at) + 2s);
       },
       {3s},
       {0s, 2s, 3s},
       1},
      // An expiry that the local clock puts in the past: the clocks disagree, and the token
      // is taken to live 30 s.
      {"expiry in the past",
       [](int n, milliseconds) -> Result<tl::Value> {
         if (n == 1) return tl::Value(Success());
         return Token(0, -100s);
       },
       {},
       {0s, 30s},
       1},
      {"expiry far ahead", [](int n, milliseconds) -> Result<tl::Value> {
         if (n == 1) return tl::Value(Success());
         // An hour is beyond kMaxTokenLife, so the assumed 30 s apply here as well.
         return Token(0, 3600s);
       },
       {},
       {0s, 30s},
       1},
      // Updates flooding in never make exports more often than once a second.
      {"many updates", TokensThen(3), {100ms, 200ms, 1100ms, 1200ms, 2050ms}, {0s, 1s, 2s, 3s}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQr fake;
    fake.exportAnswer = c.answers;
    fake.scans = c.scans;
    Status s = QrLoginConversation(fake.Io(), kApp, LoginAnswers{});
    EXPECT_TRUE(s) << s.error().text;
    EXPECT_EQ(fake.exports, c.exports);
    EXPECT_EQ(fake.shown.size(), c.shown);
    // None of these cases migrates or asks for a password, so nothing may go through invoke.
    EXPECT_TRUE(fake.sent.empty());
  }
}

TEST(QrLoginTest, ExportRequestAndShownLink) {
  FakeQr fake;
  fake.exportAnswer = TokensThen(1);
  fake.scans = {5s};
  ASSERT_TRUE(QrLoginConversation(fake.Io(), kApp, LoginAnswers{}));
  // Both are exports: one for the code, one after the scan.
  ASSERT_EQ(fake.requests.size(), 2u);
  const tl::Object& r = fake.requests[0];
  EXPECT_EQ(r.Name(), "auth.exportLoginToken");
  EXPECT_EQ(r.Int(tl::fields::kApiId), 12345);
  EXPECT_EQ(r.Str(tl::fields::kApiHash), kApp.apiHash);
  EXPECT_TRUE(r.Vec(tl::fields::kExceptIds).empty());
  // Encoding the request shows that the fields set by the conversation are enough to put it on the
  // wire; the leading four bytes are the constructor id.
  Result<Bytes> wire = tl::Encode(r);
  ASSERT_TRUE(wire) << wire.error().text;
  EXPECT_EQ(crypto::testing::Hex(wire->substr(0, 4)), "fe85e0b7");  // auth.exportLoginToken
  ASSERT_EQ(fake.shown.size(), 1u);
  // The bytes f0 74 6f become 8HRv and the remaining 6b becomes aw, unpadded.
  EXPECT_EQ(fake.shown[0].second, "tg://login?token=8HRvaw");  // "\xf0tok"
}

TEST(QrLoginTest, NoScanEndsAfterTheLimit) {
  FakeQr fake;
  fake.exportAnswer = TokensThen(1000);
  Status s = QrLoginConversation(fake.Io(), kApp, LoginAnswers{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "no scan within 5 minutes");
  // The last wait is cut off at the deadline, so the clock stops exactly there.
  EXPECT_EQ(fake.at, 5min);
  // A new code every 30 s: at 0, 30, ..., 270 s, none at the limit itself.
  EXPECT_EQ(fake.exports.size(), 10u);
  // Token numbers 0 to 9 give ten different links, so each export is also drawn.
  EXPECT_EQ(fake.shown.size(), 10u);

  // A shorter limit, as the tests of the program use.
  FakeQr quick;
  quick.exportAnswer = TokensThen(1000);
  QrLoginTimings timings;
  timings.limit = 2s;
  s = QrLoginConversation(quick.Io(), kApp, LoginAnswers{}, timings);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "no scan within 2 seconds");
  // The token would live 30 s, but the wait ends at the 2 s limit, before a second export is due.
  EXPECT_EQ(quick.exports.size(), 1u);
}

// Covers the ways the login can end after a scan: the second export's answer selects the path, and
// the scripted steps feed the requests that follow.
TEST(QrLoginTest, Outcomes) {
  // The password parameters come from the same vector as the default password below, so the
  // client's calculation runs on matching data.
  auto password = [] {
    return tl::Value(*tl::DecodeObject(Unhex(SrpCase()["account_password_layer200"])).value());
  };
  auto migrate = [] {
    return tl::Value(tl::Object(tl::names::kAuthLoginTokenMigrateTo).Set(tl::fields::kDcId, int32_t{4}).Set(tl::fields::kToken,
                                                                                        "mig"));
  };
  // Both helpers return a callable that holds its own copy of the error or object, so the table
  // can keep it until the fake calls it.
  auto fail = [](Error e) { return [e] { return Result<tl::Value>(e); }; };
  auto ok = [](tl::Object o) { return [o] { return Result<tl::Value>(tl::Value(o)); }; };
  using Step = FakeQr::Step;
  struct Case {
    std::string name;
    std::function<Result<tl::Value>()> secondExport;  // the export after the scan
    std::vector<Step> others;
    std::string error;  // empty: success
    std::vector<int32_t> moves = {};
    std::optional<Status> moveResult = std::nullopt;
    // The fake does not check the password proof; in the wrong password case the refusal comes
    // from the scripted answer.
    std::string password = SrpCase()["password"];
  } cases[] = {
      {"success", [] { return tl::Value(Success()); }, {}, ""},
      {"two-step verification", fail(Rpc(401, "SESSION_PASSWORD_NEEDED")),
       {{"account.getPassword", password},
        {"auth.checkPassword", ok(tl::Object(tl::names::kAuthAuthorization).Set(tl::fields::kUser, User()))}},
       ""},
      {"wrong password", fail(Rpc(401, "SESSION_PASSWORD_NEEDED")),
       {{"account.getPassword", password},
        {"auth.checkPassword", fail(Rpc(400, "PASSWORD_HASH_INVALID"))}},
       "sign in with password: invalid password", {}, std::nullopt, "wrong"},
      {"account on DC 4", migrate, {{"auth.importLoginToken", ok(Success())}}, "", {4}},
      {"account on DC 4 with two-step verification", migrate,
       {{"auth.importLoginToken", fail(Rpc(401, "SESSION_PASSWORD_NEEDED"))},
        {"account.getPassword", password},
        {"auth.checkPassword", ok(tl::Object(tl::names::kAuthAuthorization).Set(tl::fields::kUser, User()))}},
       "", {4}},
      {"import refused", migrate,
       {{"auth.importLoginToken", fail(Rpc(400, "AUTH_TOKEN_EXPIRED"))}},
       "import login token: rpcDoRequest: rpc error code 400: AUTH_TOKEN_EXPIRED", {4}},
      {"import answers something else", migrate,
       {{"auth.importLoginToken", migrate}},
       "import login token: got unexpected response auth.loginTokenMigrateTo", {4}},
      {"move fails", migrate, {}, "migrate to dc: timed out", {4},
       Status(Error("migrate to dc: timed out"))},
      {"export refused", fail(Rpc(400, "AUTH_TOKEN_INVALID")), {},
       "export login token: rpcDoRequest: rpc error code 400: AUTH_TOKEN_INVALID"},
      {"no account", ok(tl::Object(tl::names::kAuthLoginTokenSuccess)
                            .Set(tl::fields::kAuthorization, tl::Object(tl::names::kAuthAuthorizationSignUpRequired))),
       {}, "confirm TOS: account with provided number does not exist (sign up required)"},
      {"success without an authorization", ok(tl::Object(tl::names::kAuthLoginTokenSuccess)), {},
       "unexpected authorization type: <nil>"},
      {"export answers something else", ok(User()), {},
       "export login token: got unexpected response user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQr fake;
    // The first export yields a token, the scan at 3 s triggers the second, and that one gets the
    // case's answer. This is why two exports are expected throughout, failures included.
    fake.exportAnswer = TokensThen(1, c.secondExport);
    fake.scans = {3s};
    fake.others = c.others;
    fake.moveResult = c.moveResult;
    Status s = QrLoginConversation(fake.Io(), kApp, LoginAnswers{"", c.password, nullptr});
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.error);
    }
    // Also proves that cases without a migrate answer never change the data centre.
    EXPECT_EQ(fake.moves, c.moves);
    EXPECT_EQ(fake.exports.size(), 2u);
    // Every scripted request was made, nothing more.
    std::vector<std::string> want;
    for (const Step& step : c.others) want.push_back(step.method);
    EXPECT_EQ(fake.sent, want);
    for (const tl::Object& r : fake.requests) {
      if (r.Name() == tl::names::kAuthImportLoginToken) {
        // The import must send the token from the migrate answer, not the one drawn as a code,
        // which starts with 0xf0.
        EXPECT_EQ(r.Str(tl::fields::kToken), "mig");
      }
    }
  }
}

TEST(QrLoginTest, CancelledWhileWaiting) {
  FakeQr fake;
  fake.exportAnswer = TokensThen(1000);
  QrLoginIo io = fake.Io();
  // Replaces the wait alone; exports and display still go to the fake, so its records remain
  // usable.
  io.waitForScan = [](QrLoginIo::SteadyTime) -> Result<bool> {
    return Error(ErrorKind::kCancelled, "context canceled");
  };
  Status s = QrLoginConversation(io, kApp, LoginAnswers{});
  ASSERT_FALSE(s);
  // The error from the wait comes through without a prefix, and no further export is made after
  // it.
  EXPECT_EQ(s.error().text, "context canceled");
  EXPECT_EQ(fake.exports.size(), 1u);
}

}  // namespace
}  // namespace qp::telegram
