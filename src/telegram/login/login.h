// The login conversation: status check, code request, code, two-step verification.
// It runs over a request function, so the real run hands it TelegramClient::Invoke and the
// tests hand it scripted answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "telegram/invoker.h"
#include "tl/tl.h"

namespace qp::telegram {

// What the conversation asks of the user. Accepting the terms of service is not among them:
// the login never creates an account and always refuses.
struct LoginAnswers {
  std::string phone;     // passed to Telegram unchanged
  std::string password;  // two-step verification; sent even when empty
  // The login code for an auth.sentCode answer (CodePrompt in a real run).
  std::function<Result<std::string>(const tl::Object& sentCode)> code;
  // When set, asked for the two-step password in place of `password`, once the account
  // turns out to need one (PasswordPrompt in a run at a terminal without --password), with
  // the password's hint as Telegram gives it (empty without one).
  std::function<Result<std::string>(std::string_view hint)> askPassword = nullptr;
};

// The app credentials auth.sendCode carries.
struct AppCredentials {
  int64_t appId = 0;
  std::string apiHash;
};

// A way to log in once the status check found the session logged out: the phone login's
// conversation below, or the QR login (qr_login.h).
using Conversation = std::function<Status()>;

// The phone login: auth.sendCode, the code, auth.signIn, the two-step verification.
Status LoginConversation(const Invoker& invoke, const AppCredentials& app,
                         const LoginAnswers& answers);

// Succeeds when the session is logged in at the end. Asks users.getUsers([inputUserSelf])
// first ("get auth status: ..." unless Telegram answers 401) and only when that says "not
// logged in" runs the conversation ("auth flow: ...").
Status EnsureLogin(const Invoker& invoke, const Conversation& conversation);
// With the phone login's conversation (code, then two-step verification).
Status EnsureLogin(const Invoker& invoke, const AppCredentials& app, const LoginAnswers& answers);

// The login callback: EnsureLogin ("auth: ..."), then the own user ("get self info: ..."),
// then the info event "Logged in as".
Status LoginAndGreet(const Invoker& invoke,
                     const std::function<Result<tl::ObjectPtr>()>& fetchSelf,
                     const Conversation& conversation);
Status LoginAndGreet(const Invoker& invoke,
                     const std::function<Result<tl::ObjectPtr>()>& fetchSelf,
                     const AppCredentials& app, const LoginAnswers& answers);

// The two-step verification after Telegram answered SESSION_PASSWORD_NEEDED, with the
// password of `answers` (also when empty). Errors read "sign in with password: ...":
// "invalid password" for a wrong one, else "get SRP parameters: ...", "check password: ...",
// "check: ..." and those of PasswordCheck.
Status SignInWithPassword(const Invoker& invoke, const LoginAnswers& answers);

// The outcome of an auth.Authorization that ends a login: success for auth.authorization,
// the refused sign-up for auth.authorizationSignUpRequired, "unexpected authorization type:
// <TL name or <nil>>" otherwise.
Status Authorized(const tl::ObjectPtr& authorization);

// Whether `e` is the Telegram error with this message.
bool IsRpcError(const Error& e, std::string_view message);

// The inputCheckPasswordSRP for an account.password answer. `a` is the client's 256-byte
// secret; empty draws a fresh random one (tests fix it). Errors: "unsupported algo: <TL name of
// current_algo, or <nil>>", "compute password hash: create SRP answer: ...".
Result<tl::Object> PasswordCheck(const tl::Object& accountPassword, std::string_view password,
                                 BytesView a);

// Writes the code prompt to `outFd` and reads one line from `inFd` through a fresh 4096-byte
// buffer; bytes after the line feed are dropped with the buffer. "read code: EOF" when the
// input ends first, "read code: line longer than 65536 bytes" when no line feed comes within
// that many bytes. The line comes back without white space at either end.
Result<std::string> ReadCode(int inFd, int outFd);
// ReadCode on standard input and output. `sentCode` is not used.
Result<std::string> CodePrompt(const tl::Object& sentCode);

// Writes the password prompt "🔑 Enter password: " (with a hint, "🔑 Enter password (hint:
// <hint>): ", the hint's control characters left out) to `outFd` and reads one line from `inFd`
// with the terminal's echo off (when `inFd` is a terminal), then ends the prompt's line.
// The line comes back without its line end; other white space is kept. Errors as ReadCode's,
// starting "read password: ".
Result<std::string> ReadPassword(int inFd, int outFd, std::string_view hint = {});
// ReadPassword on standard input and output.
Result<std::string> PasswordPrompt(std::string_view hint);

// Creates the session path's parent directory with every missing level, mode 0700.
// "mkdir(<dir>): mkdir <level>: <reason>" on failure.
Status CreateSessionDir(const std::string& sessionPath);

}  // namespace qp::telegram
