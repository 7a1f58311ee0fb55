/*
 * Checks the login against a scripted Telegram: a case lists the requests expected, the answer to
 * each, and the success or exact error text that must come out. ScriptedTelegram supplies the
 * request function and keeps a copy of each request, so the tests can compare order, count and
 * wire bytes. The expected bytes and SRP values come from JSON vector files, and the constants and
 * builders at the top have to agree with them. Prompts run over pipes in place of a terminal, and
 * the folder tests use a temporary directory under a fixed umask.
 */
#include "telegram/login/login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/test_vectors.h"
#include "temp_dir.h"
#include "log/log.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

namespace fs = std::filesystem;

// ---- helpers --------------------------------------------------------------------------------

using crypto::testing::Hex;
using crypto::testing::Unhex;

using crypto::testing::LoadVectors;

// The file is loaded on the first call and kept for the later ones. An unknown name is recorded as
// a failure and gives an empty string, so the test goes on and its comparison can fail too.
std::string TlVectorHex(const std::string& name) {
  static const nlohmann::json vectors = LoadVectors("tl.json");
  for (const auto& c : vectors["cases"]) {
    if (c["name"] == name) return c["hex"];
  }
  ADD_FAILURE() << "no tl vector " << name;
  return "";
}

// A Telegram error as the request layer hands it to the login.
Error Rpc(int32_t code, const std::string& type, std::optional<int64_t> arg = std::nullopt) {
  // The number is joined to the message but set in brackets in the text: Rpc(420, "FLOOD_WAIT",
  // 30) has the message "FLOOD_WAIT_30" and a text ending in "420: FLOOD_WAIT (30)".
  std::string message = arg ? type + "_" + std::to_string(*arg) : type;
  std::string text = "rpcDoRequest: rpc error code " + std::to_string(code) + ": " + type;
  if (arg) text += " (" + std::to_string(*arg) + ")";
  // Both parts matter: the login decides by the RpcErrorInfo (code 401, message), while the tests
  // compare the text.
  return Error(text, RpcErrorInfo{code, message, type, arg});
}

tl::Value Obj(tl::Object o) { return tl::Value(std::move(o)); }

// SignIn copies this hash into auth.signIn, whose bytes RequestsOnTheWire compares with a vector,
// so the hash here must be the vector's.
tl::Object SentCode() {
  tl::Object o(tl::names::kAuthSentCode);
  o.Set(tl::fields::kType, tl::Object(tl::names::kAuthSentCodeTypeSms).Set(tl::fields::kLength, int32_t{5}))
      .Set(tl::fields::kPhoneCodeHash, "0123456789abcdef00");
  return o;
}

// These values come back in the log line that ChainsAndGreeting expects; change them together.
tl::Object User() {
  tl::Object u(tl::names::kUser);
  u.Set(tl::fields::kId, int64_t{777000})
      .Set(tl::fields::kFirstName, "Ada")
      .Set(tl::fields::kLastName, "Lovelace")
      .Set(tl::fields::kUsername, "ada");
  return u;
}

tl::Object Authorization() { return tl::Object(tl::names::kAuthAuthorization).Set(tl::fields::kUser, User()); }

// Password, parameters and srp_id are all taken from this one case, so they fit each other. The
// case is copied into a static, so the reference outlives the loaded document.
const nlohmann::json& SrpCase() {
  static const nlohmann::json c = LoadVectors("srp.json")["cases"][0];
  return c;
}

// Decoded from bytes, so the login gets an object as the TL decoder builds it. It is returned by
// value, which lets the cases below spoil their own copy.
tl::Object AccountPassword() {
  Result<tl::ObjectPtr> o = tl::DecodeObject(Unhex(SrpCase()["account_password_layer200"]));
  EXPECT_TRUE(o) << o.error().text;
  return **o;
}

// Telegram as a script: each request must be the next method named, and gets its answer.
struct Step {
  std::string method;
  // Called when the request arrives, so a step that is not reached builds nothing.
  std::function<Result<tl::Value>()> answer;
};

struct ScriptedTelegram {
  std::vector<Step> script;
  // Its length is also the position in the script: the third request is matched with script[2].
  std::vector<tl::Object> sent;

  // The function holds `this`, so the ScriptedTelegram must outlive it and stay where it is.
  Invoker invoker() {
    return [this](const tl::Object& request) -> Result<tl::Value> {
      // Recorded before the checks, so an unscripted request still counts in `sent` and shows up
      // when the sizes are compared.
      sent.push_back(request);
      size_t i = sent.size() - 1;
      std::string name(request.Name());
      // A request too many, or a wrong one, is answered with an error, which travels up through
      // the login and appears in the text the test prints.
      if (i >= script.size()) return Error("unscripted request " + name);
      if (script[i].method != name) {
        return Error("expected " + script[i].method + ", got " + name);
      }
      return script[i].answer();
    };
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.emplace_back(r.Name());
    return out;
  }
};

// For answers that are a single object; a vector, as users.getUsers gives, needs a Step written
// out by hand.
Step Answer(std::string method, std::function<tl::Object()> make) {
  return {std::move(method), [make] { return Result<tl::Value>(Obj(make())); }};
}
Step Fail(std::string method, Error e) {
  return {std::move(method), [e] { return Result<tl::Value>(e); }};
}

// App id, hash and phone number are part of the expected auth.sendCode bytes in tl.json, so they
// cannot be changed here alone.
const AppCredentials kApp{123456, "0123456789abcdef0123456789abcdef"};
const std::string kPhone = "+15550001234";
// SignUp's full text; the cases put in front what the levels above it add.
const std::string kSignUpText =
    "confirm TOS: account with provided number does not exist (sign up required)";

// The code 401 is what makes EnsureLogin start the conversation.
Step NotLoggedIn() { return Fail("users.getUsers", Rpc(401, "AUTH_KEY_UNREGISTERED")); }
Step CodeSent() { return Answer("auth.sendCode", SentCode); }
// Also a 401, but on auth.signIn, where the login goes by the message.
Step PasswordNeeded() { return Fail("auth.signIn", Rpc(401, "SESSION_PASSWORD_NEEDED")); }
Step PasswordParams() { return Answer("account.getPassword", AccountPassword); }

// ---- the conversation -----------------------------------------------------------------------

struct FlowCase {
  // The default password is the one that belongs to AccountPassword's parameters. A case passes
  // its own to show what happens with an empty one.
  FlowCase(std::string n, std::vector<Step> s, std::string e, bool prefix = false,
           std::string pw = SrpCase()["password"], std::optional<Error> ce = std::nullopt)
      : name(std::move(n)), script(std::move(s)), expectedError(std::move(e)),
        errorIsPrefix(prefix), password(std::move(pw)), codeError(std::move(ce)) {}
  std::string name;
  std::vector<Step> script;
  std::string expectedError;  // empty: success
  // For an error that ends in ComputeSrp's own words, which this test does not pin down.
  bool errorIsPrefix;
  std::string password;
  std::optional<Error> codeError;  // the code prompt fails with this
};

// A row's script starts at the status check and stops where the conversation must stop. The
// expected text adds up the levels: for a wrong code EnsureLogin gives "auth flow: ", SignIn "sign
// in: sign in: ", and the rest is Telegram's error.
TEST(EnsureLoginTest, Conversation) {
  auto wrongAlgo = [] {
    tl::Object p = AccountPassword();
    p.Set(tl::fields::kCurrentAlgo, tl::Object(tl::names::kPasswordKdfAlgoUnknown));
    return p;
  };
  // Has new_algo but no current_algo: the login must report <nil> and not fall back to the other
  // field.
  auto noAlgo = [] {
    tl::Object p(tl::names::kAccountPassword);
    p.Set(tl::fields::kNewAlgo, tl::Object(tl::names::kPasswordKdfAlgoUnknown));
    return p;
  };
  auto badGroup = [] {
    tl::Object p = AccountPassword();
    // The algorithm is copied, changed and set again, so the object behind the pointer is not
    // altered in place.
    tl::Object algo = *p.Obj(tl::fields::kCurrentAlgo);
    // The name stays the supported one, so the case gets past the name check and the refusal has
    // to come from ComputeSrp.
    algo.Set(tl::fields::kG, int32_t{9});
    p.Set(tl::fields::kCurrentAlgo, algo);
    return p;
  };
  // Returns a maker for Answer. The authorization is captured by value because the maker runs
  // later, when the argument is gone.
  auto codeSuccess = [](tl::Object authorization) {
    return [authorization] {
      return tl::Object(tl::names::kAuthSentCodeSuccess).Set(tl::fields::kAuthorization, authorization);
    };
  };

  const std::vector<FlowCase> cases = {
      {"already logged in",
       {{"users.getUsers", [] { return Result<tl::Value>(tl::Vector{Obj(User())}); }}},
       ""},
      {"status fails", {Fail("users.getUsers", Rpc(500, "INTERNAL"))},
       "get auth status: rpcDoRequest: rpc error code 500: INTERNAL"},
      {"status fails without a Telegram error",
       {Fail("users.getUsers", Error("rpcDoRequest: retryUntilAck: retry limit reached after 5 "
                                     "attempts"))},
       "get auth status: rpcDoRequest: retryUntilAck: retry limit reached after 5 attempts"},
      {"login with a code",
       {NotLoggedIn(), CodeSent(), Answer("auth.signIn", Authorization)}, ""},
      {"number refused",
       {NotLoggedIn(), Fail("auth.sendCode", Rpc(400, "PHONE_NUMBER_INVALID"))},
       "auth flow: send code: send code: rpcDoRequest: rpc error code 400: PHONE_NUMBER_INVALID"},
      {"flood wait on send code",
       {NotLoggedIn(), Fail("auth.sendCode", Rpc(420, "FLOOD_WAIT", 30))},
       "auth flow: send code: send code: rpcDoRequest: rpc error code 420: FLOOD_WAIT (30)"},
      {"logged in without a code",
       {NotLoggedIn(), Answer("auth.sendCode", codeSuccess(Authorization()))}, ""},
      {"no account, told without a code",
       {NotLoggedIn(),
        Answer("auth.sendCode", codeSuccess(tl::Object(tl::names::kAuthAuthorizationSignUpRequired)))},
       "auth flow: sign up after auth sent code success: " + kSignUpText},
      {"code success without an authorization",
       {NotLoggedIn(), Answer("auth.sendCode", [] { return tl::Object(tl::names::kAuthSentCodeSuccess); })},
       "auth flow: unexpected authorization type: <nil>"},
      {"unexpected sent code",
       {NotLoggedIn(), Answer("auth.sendCode", Authorization)},
       "auth flow: unexpected sent code type: auth.authorization"},
      {"input ends at the prompt",
       {NotLoggedIn(), CodeSent()},
       "auth flow: get code: read code: EOF",
       false,
       "",
       Error("read code: EOF")},
      {"wrong code",
       {NotLoggedIn(), CodeSent(), Fail("auth.signIn", Rpc(400, "PHONE_CODE_INVALID"))},
       "auth flow: sign in: sign in: rpcDoRequest: rpc error code 400: PHONE_CODE_INVALID"},
      {"expired code",
       {NotLoggedIn(), CodeSent(), Fail("auth.signIn", Rpc(400, "PHONE_CODE_EXPIRED"))},
       "auth flow: sign in: sign in: rpcDoRequest: rpc error code 400: PHONE_CODE_EXPIRED"},
      {"no account: sign-up refused, nothing more sent",
       {NotLoggedIn(), CodeSent(),
        Answer("auth.signIn", [] { return tl::Object(tl::names::kAuthAuthorizationSignUpRequired); })},
       "auth flow: " + kSignUpText},
      {"sign in answers something else",
       {NotLoggedIn(), CodeSent(), Answer("auth.signIn", SentCode)},
       "auth flow: sign in: check: got unexpected response auth.sentCode"},
      {"two-step verification",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
        Answer("auth.checkPassword", Authorization)},
       ""},
      {"wrong password",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
        Fail("auth.checkPassword", Rpc(400, "PASSWORD_HASH_INVALID"))},
       "auth flow: sign in with password: invalid password"},
      {"empty password is still checked",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
        Fail("auth.checkPassword", Rpc(400, "PASSWORD_HASH_INVALID"))},
       "auth flow: sign in with password: invalid password",
       false,
       ""},
      {"password check refused otherwise",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
        Fail("auth.checkPassword", Rpc(400, "SRP_ID_INVALID"))},
       "auth flow: sign in with password: check password: rpcDoRequest: rpc error code 400: "
       "SRP_ID_INVALID"},
      {"password parameters refused",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(),
        Fail("account.getPassword", Rpc(500, "INTERNAL"))},
       "auth flow: sign in with password: get SRP parameters: rpcDoRequest: rpc error code 500: "
       "INTERNAL"},
      {"unknown password algorithm",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), Answer("account.getPassword", wrongAlgo)},
       "auth flow: sign in with password: unsupported algo: passwordKdfAlgoUnknown"},
      {"no password algorithm",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), Answer("account.getPassword", noAlgo)},
       "auth flow: sign in with password: unsupported algo: <nil>"},
      {"bad SRP group",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), Answer("account.getPassword", badGroup)},
       "auth flow: sign in with password: compute password hash: create SRP answer: ",
       true},
      {"no account after the password",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
        Answer("auth.checkPassword", [] { return tl::Object(tl::names::kAuthAuthorizationSignUpRequired); })},
       "auth flow: sign in with password: check: " + kSignUpText},
      {"password check answers something else",
       {NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
        Answer("auth.checkPassword", SentCode)},
       "auth flow: sign in with password: check: got unexpected response auth.sentCode"},
  };

  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, so positions and counts start at zero.
    ScriptedTelegram tg{c.script, {}};
    int prompts = 0;
    // Stands in for the terminal: counts how often it is asked, checks that it is handed the
    // auth.sentCode answer, and then fails or gives a fixed code.
    LoginAnswers answers{kPhone, c.password, [&](const tl::Object& sent) -> Result<std::string> {
                           ++prompts;
                           EXPECT_EQ(sent.Name(), "auth.sentCode");
                           if (c.codeError) return *c.codeError;
                           return std::string("12345");
                         }};
    Status s = EnsureLogin(tg.invoker(), kApp, answers);
    if (c.expectedError.empty()) {
      EXPECT_TRUE(s) << s.error().text;
    } else if (c.errorIsPrefix) {
      ASSERT_FALSE(s);
      // rfind from position 0 can match at the start alone, so 0 means the text begins with the
      // expected part.
      EXPECT_EQ(s.error().text.rfind(c.expectedError, 0), 0u) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.expectedError);
    }
    // Every scripted request was made, and nothing after it (no sign-up, no second code).
    EXPECT_EQ(tg.sent.size(), c.script.size()) << ::testing::PrintToString(tg.methods());
    // The prompt must come exactly once when the script gets to auth.signIn, and not at all
    // otherwise. A failing prompt leaves no auth.signIn in the script although it was asked, hence
    // the codeError line.
    bool asksCode = false;
    for (const Step& step : c.script) asksCode |= step.method == "auth.signIn";
    if (c.codeError) asksCode = true;
    EXPECT_EQ(prompts, asksCode ? 1 : 0);
  }
}

// The requests go out exactly as Telegram expects them on the wire.
TEST(EnsureLoginTest, RequestsOnTheWire) {
  // The longest path, so that one run produces all five requests of the login.
  ScriptedTelegram tg{{NotLoggedIn(), CodeSent(), PasswordNeeded(), PasswordParams(),
                       Answer("auth.checkPassword", Authorization)},
                      {}};
  LoginAnswers answers{kPhone, SrpCase()["password"],
                       [](const tl::Object&) -> Result<std::string> { return std::string("12345"); }};
  ASSERT_TRUE(EnsureLogin(tg.invoker(), kApp, answers));
  // Fatal, because the lines below index `sent` up to 4.
  ASSERT_EQ(tg.sent.size(), 5u);

  // Four of the five requests have fixed bytes. The fifth holds a random A, so its fields are
  // checked one by one further down.
  const std::vector<std::string> expected = {
      TlVectorHex("users.getUsers"),
      TlVectorHex("auth.sendCode"),
      TlVectorHex("auth.signIn with phone_code (flags.0 set)"),
      TlVectorHex("account.getPassword"),
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    Result<Bytes> wire = tl::Encode(tg.sent[i]);
    ASSERT_TRUE(wire) << wire.error().text;
    EXPECT_EQ(Hex(*wire), expected[i]) << tg.sent[i].Name();
  }
  // The password check carries the server's srp_id and a fresh A and M1.
  tl::ObjectPtr check = tg.sent[4].Obj(tl::fields::kPassword);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Name(), "inputCheckPasswordSRP");
  EXPECT_EQ(check->Long(tl::fields::kSrpId), SrpCase()["srp_id"].get<int64_t>());
  // A is a number modulo a 2048-bit prime, 2048 / 8 = 256 bytes, and M1 is a SHA-256 hash, 32
  // bytes.
  EXPECT_EQ(check->Str(tl::fields::kA).size(), 256u);
  EXPECT_EQ(check->Str(tl::fields::kM1).size(), 32u);
}

// With the client secret taken from the vector nothing is random, so A, M1 and the whole request
// can be compared byte for byte.
TEST(PasswordCheckTest, ReproducesTheSrpVectors) {
  const nlohmann::json vectors = LoadVectors("srp.json");
  // Pins the number of cases, so a file with an empty list cannot pass by running the loop zero
  // times.
  ASSERT_EQ(vectors["cases"].size(), 2u);
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Result<tl::ObjectPtr> params = tl::DecodeObject(Unhex(c["account_password_layer200"]));
    ASSERT_TRUE(params) << params.error().text;
    Result<tl::Object> check =
        PasswordCheck(**params, c["password"].get<std::string>(), Unhex(c["client_secret_a"]));
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_EQ(Hex(check->Str(tl::fields::kA)), c["expected_A"]);
    EXPECT_EQ(Hex(check->Str(tl::fields::kM1)), c["expected_M1"]);
    // The comparison of the encoded request also covers srp_id and the layout, which the two
    // checks above leave out.
    tl::Object request(tl::names::kAuthCheckPassword);
    request.Set(tl::fields::kPassword, *check);
    Result<Bytes> wire = tl::Encode(request);
    ASSERT_TRUE(wire) << wire.error().text;
    EXPECT_EQ(Hex(*wire), c["auth_checkPassword"]);
  }
}

// ---- the login callback -----------------------------------------------------------------------

struct Pipe {
  // -1 marks an end that is closed, or was not opened.
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // Resetting to -1 lets a test close an end early: the destructor then skips it and does not
  // close a number that may already belong to another file.
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  // Reads up to end of file, so the write end has to be closed first; otherwise the last read
  // would wait for more.
  std::string ReadAll() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// One scripted step is enough: the status check either passes or ends the login, and the own user
// comes from a lambda, not from the script.
TEST(LoginAndGreetTest, ChainsAndGreeting) {
  struct Case {
    std::string name;
    Step status;
    Result<tl::ObjectPtr> self;
    std::string expectedError;  // empty: success
    std::string expectedEvent;  // the log line without its time member; empty: none
  };
  // An empty list on purpose: EnsureLogin takes any answer to the status check as logged in.
  const Step loggedIn{"users.getUsers", [] { return Result<tl::Value>(tl::Vector{}); }};
  auto user = [](tl::Object u) { return Result<tl::ObjectPtr>(std::make_shared<tl::Object>(u)); };
  const std::vector<Case> cases = {
      {"logged in", loggedIn, user(User()), "",
       R"({"level":"info","first_name":"Ada","last_name":"Lovelace","username":"ada",)"
       R"("id":777000,"message":"Logged in as"})"},
      {"names missing", loggedIn, user(tl::Object(tl::names::kUser).Set(tl::fields::kId, int64_t{42})), "",
       R"({"level":"info","first_name":"","last_name":"","username":"","id":42,)"
       R"("message":"Logged in as"})"},
      {"login fails", Fail("users.getUsers", Rpc(500, "INTERNAL")), user(User()),
       "auth: get auth status: rpcDoRequest: rpc error code 500: INTERNAL", ""},
      {"own user not fetched", loggedIn,
       Error("rpcDoRequest: rpc error code 401: AUTH_KEY_UNREGISTERED"),
       "get self info: rpcDoRequest: rpc error code 401: AUTH_KEY_UNREGISTERED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTelegram tg{{c.status}, {}};
    Pipe logged;
    log::UseJson(logged.fd[1]);
    // No code prompt is given, since no case gets that far: a 500 on the status check is an error,
    // not "logged out".
    Status s = LoginAndGreet(tg.invoker(), [&] { return c.self; }, kApp,
                             LoginAnswers{kPhone, "", nullptr});
    // Set back before the pipe is closed and before the assertions, so that a failed ASSERT cannot
    // leave later log lines going to a closed descriptor.
    log::UseConsole(STDERR_FILENO, false);
    logged.CloseWrite();
    std::string line = logged.ReadAll();
    if (c.expectedError.empty()) {
      EXPECT_TRUE(s) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.expectedError);
    }
    // The time member sits between the fields and the message.
    size_t time = line.find(R"("time":)");
    // Cuts from "time": through the comma after its value, so `"id":42,"time":...,"message"`
    // becomes `"id":42,"message"`. This relies on the value having no comma.
    if (time != std::string::npos) line.erase(time, line.find(',', time) + 1 - time);
    // Without an expected event the pipe must be empty: a failed login writes no greeting.
    EXPECT_EQ(line, c.expectedEvent.empty() ? "" : c.expectedEvent + "\n");
  }
}

// ---- the code prompt --------------------------------------------------------------------------

TEST(ReadCodeTest, Lines) {
  struct Case {
    std::string name;
    std::string input;  // written, then the input is closed
    std::string expected;
    std::string expectedError;
  };
  // The Unicode row has U+00A0 in front and U+3000 behind; the literal is split because a \x
  // escape would take the digits after it as part of itself. The long row is 5001 bytes with its
  // line feed, more than the 4096-byte buffer, so at least two reads are joined. The last row
  // shows that digits without a line feed are not taken as a code.
  const std::vector<Case> cases = {
      {"plain", "12345\n", "12345", ""},
      {"blanks around", " \t 12345 \r\n", "12345", ""},
      {"unicode spaces around", "\xC2\xA0" "12345" "\xE3\x80\x80\n", "12345", ""},
      {"inner blank kept", "123 45\n", "123 45", ""},
      {"empty line", "\n", "", ""},
      {"only the first line", "111\n222\n", "111", ""},
      {"longer than the buffer", std::string(5000, '7') + "\n", std::string(5000, '7'), ""},
      {"closed input", "", "", "read code: EOF"},
      {"no line feed", "12345", "", "read code: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    // The input is written before anyone reads it, so it has to fit in the pipe's own buffer or
    // the write would block.
    ASSERT_EQ(::write(in.fd[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    // Closing the write end is what turns a missing line feed into EOF; with it open ReadCode
    // would wait.
    in.CloseWrite();
    Result<std::string> code = ReadCode(in.fd[0], out.fd[1]);
    out.CloseWrite();
    // Checked ahead of the branch, as the prompt must appear whole for failing input too.
    EXPECT_EQ(out.ReadAll(), "\xF0\x9F\x93\xA9 Enter code: ");
    if (c.expectedError.empty()) {
      ASSERT_TRUE(code) << code.error().text;
      EXPECT_EQ(*code, c.expected);
    } else {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().text, c.expectedError);
    }
  }
}

// /dev/zero brings neither a line feed nor an end of file, so the length limit is the one thing
// that can stop the read.
TEST(ReadCodeTest, EndlessLineIsRefused) {
  int zero = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  Pipe out;
  Result<std::string> code = ReadCode(zero, out.fd[1]);
  ::close(zero);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text, "read code: line longer than 65536 bytes");
}

// The password prompt names the account's hint when it has one, on the prompt's one line.
TEST(ReadPasswordTest, PromptWithHint) {
  const std::string key = "\xF0\x9F\x94\x91 Enter password";
  // In the last row the line feed and the escape byte go, while the printable "[2J" after the
  // escape stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", key + ": "},
      {"battery staple", key + " (hint: battery staple): "},
      {"two\nlines\x1b[2J", key + " (hint: twolines[2J): "},
  };
  for (const auto& [hint, prompt] : cases) {
    SCOPED_TRACE(hint);
    Pipe in, out;
    // The blank before the line feed is part of the password and must come back. The count is 7
    // letters and digits, the blank and the line feed.
    ASSERT_EQ(::write(in.fd[1], "hunter2 \n", 9), 9);
    in.CloseWrite();
    Result<std::string> password = ReadPassword(in.fd[0], out.fd[1], hint);
    out.CloseWrite();
    ASSERT_TRUE(password) << password.error().text;
    EXPECT_EQ(*password, "hunter2 ");
    // The closing line feed is ReadPassword's own, written to a pipe as well as to a terminal.
    EXPECT_EQ(out.ReadAll(), prompt + "\n");
  }
}

// ---- the session directory ----------------------------------------------------------------------

class SessionDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    // A fixed mask makes the expected modes mean something: under a mask of 077 folders would come
    // out as 0700 even if the code asked for 0777.
    oldMask_ = ::umask(022);
  }
  // The mask belongs to the whole process, so later tests would inherit it.
  void TearDown() override { ::umask(oldMask_); }
  // Declared before base_, which is initialized from it; members are initialized in this order.
  qp::testing::TempDir tmp_{"qp-login"};
  std::string base_ = tmp_.path();
  mode_t oldMask_ = 0;
};

// The mask drops the file type bits: a private folder's 040700 becomes 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(SessionDirTest, CreatesEveryMissingLevelPrivate) {
  ASSERT_TRUE(CreateSessionDir(base_ + "/a/b/c/session.json"));
  // All three levels are checked, since the mode must hold for the folders in between and not just
  // for the last.
  for (const char* level : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(ModeOf(base_ + level), 0700u);
  // Just the folders are made; the session file itself is not.
  EXPECT_FALSE(fs::exists(base_ + "/a/b/c/session.json"));

  // An existing directory is left as it is.
  fs::create_directory(base_ + "/open");
  ::chmod((base_ + "/open").c_str(), 0755);
  ASSERT_TRUE(CreateSessionDir(base_ + "/open/session.json"));
  EXPECT_EQ(ModeOf(base_ + "/open"), 0755u);

  // A bare file name lives in the working directory, which exists.
  EXPECT_TRUE(CreateSessionDir("session.json"));
}

TEST_F(SessionDirTest, Failures) {
  // A plain file where a folder is needed, so no folder can be made at or below it.
  std::ofstream(base_ + "/file") << "x";
  struct Case {
    std::string path, expected;
  };
  // The second row tells the two paths in the text apart: the outer one is the folder asked for,
  // /file/x, the inner one the level where it failed, /file.
  const std::vector<Case> cases = {
      {base_ + "/file/session.json",
       "mkdir(" + base_ + "/file): mkdir " + base_ + "/file: Not a directory"},
      {base_ + "/file/x/session.json",
       "mkdir(" + base_ + "/file/x): mkdir " + base_ + "/file: Not a directory"},
  };
  for (const Case& c : cases) {
    Status s = CreateSessionDir(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().text, c.expected);
  }
}

}  // namespace
}  // namespace qp::telegram
