/*
 * Runs a login as an exchange of API requests over a request function the caller supplies, and
 * turns the outcome into success or an error whose text names the steps that led to it. Control
 * goes from LoginAndGreet to EnsureLogin, whose status check starts a conversation on a 401; the
 * phone conversation then goes from auth.sendCode through the typed code to auth.signIn, and on to
 * the password proof when Telegram asks for one. Phone, code hash and password travel in the
 * arguments, so nothing is remembered between calls. The prompts read plain file descriptors,
 * which lets a pipe stand in for the terminal.
 */
#include "telegram/login/login.h"

#include <cerrno>
#include <vector>

#include "common/space.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "os/file.h"
#include "os/system.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

// The one password algorithm PasswordCheck can compute; any other name in current_algo ends in
// "unsupported algo".
constexpr std::string_view kSrpAlgo =
    tl::names::kPasswordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow;
constexpr std::string_view kSignUpRefused =
    "account with provided number does not exist (sign up required)";
constexpr std::string_view kCodePrompt = "\xF0\x9F\x93\xA9 Enter code: ";  // U+1F4E9
// Used when there is a hint: ReadPassword adds " (hint: ...): " to it. kPasswordPrompt is the
// whole text without one.
constexpr std::string_view kPasswordPromptStart = "\xF0\x9F\x94\x91 Enter password";  // U+1F511
constexpr std::string_view kPasswordPrompt = "\xF0\x9F\x94\x91 Enter password: ";
// Bytes asked for per read, no limit on the line: a longer one is put together from several reads.
constexpr size_t kCodeBufferSize = 4096;
// A code is a few digits; a line longer than this is no code, and reading further would only
// fill memory (standard input could be /dev/zero).
constexpr size_t kMaxCodeLine = 65536;

bool IsRpc(const Error& e, std::string_view message) { return IsRpcError(e, message); }

// Null both for a value that is no object and for a null object, so callers test the result with
// Is and pass the value itself to AnswerTypeName for the error text.
tl::ObjectPtr ObjectOf(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o ? *o : nullptr;
}

// False for null, so the result of ObjectOf can be tested directly; after true the pointer may be
// dereferenced.
bool Is(const tl::ObjectPtr& o, std::string_view name) { return o && o->Name() == name; }

// The login never creates an account: asked to accept the terms of service, it refuses, so
// neither the terms nor auth.signUp ever reach Telegram.
Error SignUp() { return Wrap("confirm TOS", Error(std::string(kSignUpRefused))); }

// Fetches the SRP parameters, then sends a proof computed from them, so the password itself is in
// neither request. Its errors carry just the step's own words; SignInWithPassword puts "sign in
// with password" in front.
Status CheckPassword(const Invoker& invoke, const LoginAnswers& answers) {
  std::string password = answers.password;
  Result<tl::Value> got = invoke(tl::Object(tl::names::kAccountGetPassword));
  QP_TRY(got, "get SRP parameters");
  tl::ObjectPtr params = ObjectOf(*got);
  if (!Is(params, tl::names::kAccountPassword)) {
    return Error("get SRP parameters: got unexpected response " + AnswerTypeName(*got));
  }
  if (answers.askPassword) {
    // Asked once the parameters are here, since they carry the hint; as Telegram's own apps
    // do, they serve however long the typing takes.
    Result<std::string> typed = answers.askPassword(params->Str(tl::fields::kHint));
    // Passed on without a prefix, since ReadPassword's errors already begin with "read password:
    // ".
    QP_TRY(typed);
    password = std::move(*typed);
  }
  Result<tl::Object> check = PasswordCheck(*params, password, {});
  QP_TRY(check);

  Result<tl::Value> auth =
      invoke(tl::Object(tl::names::kAuthCheckPassword).Set(tl::fields::kPassword, std::move(*check)));
  if (!auth) {
    // Told apart by message, not by code: other refusals, such as SRP_ID_INVALID, can share the
    // code 400 and must keep Telegram's text.
    if (IsRpc(auth.error(), "PASSWORD_HASH_INVALID")) return Error("invalid password");
    return Wrap("check password", std::move(auth).error());
  }
  tl::ObjectPtr a = ObjectOf(*auth);
  if (Is(a, tl::names::kAuthAuthorization)) return Status::Ok();
  if (Is(a, tl::names::kAuthAuthorizationSignUpRequired)) return Wrap("check", SignUp());
  return Error("check: got unexpected response " + AnswerTypeName(*auth));
}

// The hash from `sentCode` ties the typed code to the auth.sendCode request it belongs to, so the
// phone number must be the same in both.
Status SignIn(const Invoker& invoke, const LoginAnswers& answers, const tl::Object& sentCode) {
  Result<std::string> code = answers.code(sentCode);
  QP_TRY(code, "get code");

  Result<tl::Value> got = invoke(tl::Object(tl::names::kAuthSignIn)
                                     .Set(tl::fields::kPhoneNumber, answers.phone)
                                     .Set(tl::fields::kPhoneCodeHash, sentCode.Str(tl::fields::kPhoneCodeHash))
                                     .Set(tl::fields::kPhoneCode, std::move(*code)));
  if (!got) {
    // Here the error is the way on: the code was accepted and the account has a password. The
    // result is returned as it is, so a wrong password reads "sign in with password: invalid
    // password" without "sign in: sign in" before it.
    if (IsRpc(got.error(), "SESSION_PASSWORD_NEEDED")) return SignInWithPassword(invoke, answers);
    // Doubled on purpose, like "send code: send code" below.
    return Wrap("sign in: sign in", std::move(got).error());
  }
  tl::ObjectPtr a = ObjectOf(*got);
  if (Is(a, tl::names::kAuthAuthorization)) return Status::Ok();
  if (Is(a, tl::names::kAuthAuthorizationSignUpRequired)) return SignUp();
  return Error("sign in: check: got unexpected response " + AnswerTypeName(*got));
}

// The info event of a finished login.
void LogLoggedIn(const tl::Object& user) {
  // A name the user lacks is logged as an empty string, so the event has the same members for
  // every account.
  log::Info()
      .Str("first_name", user.Str(tl::fields::kFirstName))
      .Str("last_name", user.Str(tl::fields::kLastName))
      .Str("username", user.Str(tl::fields::kUsername))
      .Int("id", user.Long(tl::fields::kId))
      .Msg("Logged in as");
}

}  // namespace

// Compares the whole message, a number at its end included: FLOOD_WAIT_30 does not match
// "FLOOD_WAIT". An error that did not come from Telegram has no `rpc` and gives false.
bool IsRpcError(const Error& e, std::string_view message) {
  return e.rpc && e.rpc->message == message;
}

Status SignInWithPassword(const Invoker& invoke, const LoginAnswers& answers) {
  QP_TRY(CheckPassword(invoke, answers), "sign in with password");
  return Status::Ok();
}

// Null is accepted: an auth.sentCodeSuccess without its authorization ends as "unexpected
// authorization type: <nil>".
Status Authorized(const tl::ObjectPtr& authorization) {
  if (Is(authorization, tl::names::kAuthAuthorization)) return Status::Ok();
  if (Is(authorization, tl::names::kAuthAuthorizationSignUpRequired)) return SignUp();
  return Error("unexpected authorization type: " +
               (authorization ? authorization->TypeName() : std::string("<nil>")));
}

// Two answers lead on: auth.sentCode, for which the user is asked for the code, and
// auth.sentCodeSuccess, which brings the authorization itself, so no code is asked for.
Status LoginConversation(const Invoker& invoke, const AppCredentials& app,
                         const LoginAnswers& answers) {
  // api_id is a 32-bit integer in the request while AppCredentials holds 64 bits, so the id has to
  // fit in 32.
  Result<tl::Value> sent = invoke(tl::Object(tl::names::kAuthSendCode)
                                      .Set(tl::fields::kPhoneNumber, answers.phone)
                                      .Set(tl::fields::kApiId, static_cast<int32_t>(app.appId))
                                      .Set(tl::fields::kApiHash, app.apiHash)
                                      .Set(tl::fields::kSettings, tl::Object(tl::names::kCodeSettings)));
  // Doubled on purpose: users and scripts may match error texts, so this one stays as it is.
  QP_TRY(sent, "send code: send code");

  tl::ObjectPtr answer = ObjectOf(*sent);
  if (Is(answer, tl::names::kAuthSentCode)) return SignIn(invoke, answers, *answer);
  if (Is(answer, tl::names::kAuthSentCodeSuccess)) {
    tl::ObjectPtr a = answer->Obj(tl::fields::kAuthorization);
    // Taken before Authorized, which would refuse the sign-up too but without this path's own
    // prefix.
    if (Is(a, tl::names::kAuthAuthorizationSignUpRequired)) {
      return Wrap("sign up after auth sent code success", SignUp());
    }
    return Authorized(a);
  }
  return Error("unexpected sent code type: " + AnswerTypeName(*sent));
}

Status EnsureLogin(const Invoker& invoke, const AppCredentials& app,
                   const LoginAnswers& answers) {
  // The lambda refers to the arguments, which works because the overload below runs it before
  // returning.
  return EnsureLogin(invoke, [&] { return LoginConversation(invoke, app, answers); });
}

Status EnsureLogin(const Invoker& invoke, const Conversation& conversation) {
  tl::Vector self{tl::Value(tl::Object(tl::names::kInputUserSelf))};
  Result<tl::Value> status = invoke(tl::Object(tl::names::kUsersGetUsers).Set(tl::fields::kId, std::move(self)));
  // Any answer means logged in; its content is not looked at, so an empty vector will do.
  if (status) return Status::Ok();
  // Tested by code, so every 401 starts the conversation whatever its message. A 500, or an error
  // without `rpc` such as a retry limit, ends here before a code is requested.
  if (!status.error().rpc || status.error().rpc->code != 401) {
    return Wrap("get auth status", std::move(status).error());
  }
  QP_TRY(conversation(), "auth flow");
  return Status::Ok();
}

Result<tl::Object> PasswordCheck(const tl::Object& accountPassword, std::string_view password,
                                 BytesView a) {
  tl::ObjectPtr algo = accountPassword.Obj(tl::fields::kCurrentAlgo);
  // The name is checked before the fields are read, since salt1, salt2, g and p belong to this
  // algorithm. Null, when the account has no current_algo, is refused here too.
  if (!Is(algo, kSrpAlgo)) {
    return Error("unsupported algo: " + (algo ? algo->TypeName() : std::string("<nil>")));
  }
  Result<crypto::SrpAnswer> srp =
      crypto::ComputeSrp(password, algo->Str(tl::fields::kSalt1), algo->Str(tl::fields::kSalt2), algo->Int(tl::fields::kG),
                         algo->Str(tl::fields::kP), accountPassword.Str(tl::fields::kSrpB), a);
  QP_TRY(srp, "compute password hash: create SRP answer");
  tl::Object check(tl::names::kInputCheckPasswordSRP);
  // srp_id goes back unchanged: it tells Telegram which srp_B the proof answers.
  check.Set(tl::fields::kSrpId, accountPassword.Long(tl::fields::kSrpId))
      .Set(tl::fields::kA, std::move(srp->A))
      .Set(tl::fields::kM1, std::move(srp->M1));
  return check;
}

namespace {

// Writes `prompt` to `outFd` and reads one line, line feed included, from `inFd`; errors
// start with `what` ("read code").
Result<std::string> ReadPromptedLine(int inFd, int outFd, std::string_view prompt,
                                     const std::string& what) {
  // A prompt that cannot be shown does not stop the login.
  (void)os::WriteAll(outFd, prompt);
  std::vector<char> buffer(kCodeBufferSize);
  std::string line;
  for (;;) {
    std::ptrdiff_t n = os::Read(inFd, buffer.data(), buffer.size());
    if (n < 0) return Error(ErrorKind::kIo, what + ": read: " + os::ErrorText(errno));
    // A line cut off by the end of input is dropped: "12345" without a line feed is an error, not
    // a code.
    if (n == 0) return Error(what + ": EOF");
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      // The line feed stays on; ReadCode trims it as white space and ReadPassword removes it as
      // the line's end.
      line.append(chunk.substr(0, lf + 1));
      return line;
    }
    line.append(chunk);
    // Checked after each chunk, so `line` stays below 65536 + 4096 bytes. With full reads the 16th
    // one (16 * 4096 = 65536) ends the loop.
    if (line.size() >= kMaxCodeLine) {
      return Error(what + ": line longer than " + std::to_string(kMaxCodeLine) + " bytes");
    }
  }
}

}  // namespace

// An empty line is no error here: the empty code goes on to auth.signIn and Telegram judges it.
Result<std::string> ReadCode(int inFd, int outFd) {
  Result<std::string> line = ReadPromptedLine(inFd, outFd, kCodePrompt, "read code");
  QP_TRY(line);
  return std::string(TrimSpace(*line));
}

Result<std::string> ReadPassword(int inFd, int outFd, std::string_view hint) {
  std::string prompt(kPasswordPrompt);
  if (!hint.empty()) {
    // The hint is the account's own text, shown on one line: no control characters.
    std::string shown;
    for (char c : hint) {
      // The cast keeps the bytes of UTF-8 letters, which are negative where char is signed and
      // would otherwise be dropped as smaller than 0x20.
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) shown.push_back(c);
    }
    prompt = std::string(kPasswordPromptStart) + " (hint: " + shown + "): ";
  }
  // The lambda limits `quiet` to the prompt and the read, so its scope has ended before the line
  // feed below is written.
  Result<std::string> line = [&] {
    os::EchoOff quiet(inFd);
    return ReadPromptedLine(inFd, outFd, prompt, "read password");
  }();
  // The Enter was not echoed: end the prompt's line.
  (void)os::WriteAll(outFd, "\n");
  // Looked at after the line feed is written, so a failed read ends the prompt's line as well.
  QP_TRY(line);
  // Only the line's end goes: spaces may be part of a password.
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return std::move(*line);
}

Result<std::string> CodePrompt(const tl::Object&) { return ReadCode(os::kStdin, os::kStdout); }

Result<std::string> PasswordPrompt(std::string_view hint) {
  return ReadPassword(os::kStdin, os::kStdout, hint);
}

Status CreateSessionDir(const std::string& sessionPath) {
  std::string dir = os::ParentFolder(sessionPath);
  QP_TRY(os::MakeFolders(dir), "mkdir(" + dir + ")");
  return Status::Ok();
}

Status LoginAndGreet(const Invoker& invoke,
                     const std::function<Result<tl::ObjectPtr>()>& fetchSelf,
                     const AppCredentials& app, const LoginAnswers& answers) {
  return LoginAndGreet(invoke, fetchSelf,
                       [&] { return LoginConversation(invoke, app, answers); });
}

// `fetchSelf` runs once the login has succeeded, and must then return an error or a non-null user,
// since the greeting dereferences it.
Status LoginAndGreet(const Invoker& invoke,
                     const std::function<Result<tl::ObjectPtr>()>& fetchSelf,
                     const Conversation& conversation) {
  QP_TRY(EnsureLogin(invoke, conversation), "auth");
  Result<tl::ObjectPtr> self = fetchSelf();
  QP_TRY(self, "get self info");
  LogLoggedIn(**self);
  return Status::Ok();
}

}  // namespace qp::telegram
