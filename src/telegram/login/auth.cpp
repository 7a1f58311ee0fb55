#include "telegram/login/auth.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include "log/log.h"
#include "os/file.h"
#include "os/system.h"
#include "qr/qr.h"
#include "telegram/connection/client.h"
#include "telegram/login/login.h"
#include "telegram/login/qr_login.h"

namespace qp::telegram {
namespace {

// "350ms", "2.4s".
std::string WaitText(std::chrono::milliseconds wait) {
  char text[32];
  if (wait.count() < 1000) {
    std::snprintf(text, sizeof text, "%lldms", static_cast<long long>(wait.count()));
  } else {
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(wait.count()) / 1000.0);
  }
  return text;
}

// The login conversation of a run, given the client and the callback's context.
using MakeConversation = std::function<Conversation(TelegramClient&, const Context&)>;

// What both logins share: the session file, a client that keeps trying and says so, the status
// check beside the connection's first request, the greeting.
Status RunLogin(const AuthOptions& options, const std::function<void(TelegramClient&)>& setUp,
                const MakeConversation& conversation) {
  TelegramClient client(options.appId, options.apiHash, options.sessionPath);
  // With --new the old file stays in place, for the servers that use it meanwhile, until the
  // login with a new key is done; then the new session replaces it.
  client.SetSessionStart(options.fresh ? SessionStart::kFresh : SessionStart::kMayCreate);
  if (options.proxy) client.SetProxy(options.proxy);
  client.SetReadyTimeout(std::nullopt);  // at the terminal, keep trying until Telegram answers
  client.RequireSaves();  // a login whose key is not kept must not report success
  // Waiting without limit, the person at the terminal is told about every failed attempt.
  client.OnRetry([](const Error& reason, std::chrono::milliseconds wait) {
    log::Warn().Err(reason).Str("retry-in", WaitText(wait)).Msg("Failed to connect to Telegram");
  });
  if (setUp) setUp(client);
  QP_TRY(CreateSessionDir(options.sessionPath));

  // A logged-in account's status check (users.getUsers), the callback's first request, goes
  // out with the connection.
  client.StartCallbackAtOnce();
  Status run = client.RunWith([&](const Context& ctx) -> Status {
    return LoginAndGreet(BindInvoker(client, ctx), [&] { return client.FetchSelf(ctx); },
                         conversation(client, ctx));
  });
  QP_TRY(run, "client error");
  return Status::Ok();
}

constexpr std::string_view kScanHint =
    "Scan this code with the Telegram app on your phone: Settings \xE2\x86\x92 Devices \xE2\x86\x92 "
    "Link Desktop Device\n";

// Draws the code of `link` on standard output, with the link below it. A link that no QR code
// can hold is an error: nothing could be scanned, and the login would wait for nothing.
Status ShowCode(const std::string& link) {
  Result<qr::Matrix> code = qr::Encode(link);
  if (!code) {
    return Wrap("the link of " + std::to_string(link.size()) + " bytes does not fit in a QR code",
                std::move(code).error());
  }
  std::string text = "\n";
  text.append(kScanHint).push_back('\n');
  // On a terminal the code is painted black on white whatever its colours; elsewhere (a file,
  // a pipe) it is plain text with the dark modules as ink.
  text += qr::Draw(*code, os::IsTerminal(os::kStdout) ? qr::Style::kColor : qr::Style::kPlain);
  text.append(link).push_back('\n');
  // A failed write (a closed terminal) does not stop the login: the link may be shown later.
  (void)os::WriteAll(os::kStdout, text);
  return Status::Ok();
}

// The answers of a run; without --password, a person at a terminal types the two-step
// password unseen, and elsewhere the empty password is sent and refused as before.
LoginAnswers Answers(std::string phone, const std::optional<std::string>& password,
                     decltype(LoginAnswers::code) code) {
  LoginAnswers answers{std::move(phone), password.value_or(""), std::move(code)};
  if (!password) {
    answers.askPassword = [](std::string_view hint) -> Result<std::string> {
      if (!os::IsTerminal(os::kStdin)) return std::string();
      return PasswordPrompt(hint);
    };
  }
  return answers;
}

}  // namespace

Status Auth(const std::string& phone, const AuthOptions& options) {
  const AppCredentials app{options.appId, options.apiHash};
  const LoginAnswers answers = Answers(phone, options.password, CodePrompt);
  return RunLogin(options, nullptr,
                  [&](TelegramClient& client, const Context& ctx) -> Conversation {
                    return [&client, &ctx, &app, &answers] {
                      return LoginConversation(BindInvoker(client, ctx), app, answers);
                    };
                  });
}

Status AuthQr(const AuthOptions& options) {
  const AppCredentials app{options.appId, options.apiHash};
  const LoginAnswers answers = Answers("", options.password, nullptr);
  // Set on the connection's thread when Telegram announces that the token was accepted.
  std::atomic<bool> scanned{false};
  auto setUp = [&](TelegramClient& client) {
    client.OnUpdate([&](const tl::Value& updates) {
      if (AnnouncesLoginToken(updates)) scanned = true;
    });
  };
  return RunLogin(
      options, setUp,
      [&](TelegramClient& client, const Context& ctx) -> Conversation {
        return [&client, &ctx, &app, &answers, &scanned] {
          QrLoginIo io;
          io.exportToken = [&](const tl::Object& request) {
            return client.InvokeTakingUpdates(ctx, request);
          };
          io.invoke = BindInvoker(client, ctx);
          io.moveTo = [&](int32_t dc) { return client.MoveHome(ctx, dc); };
          io.waitForScan = [&](QrLoginIo::SteadyTime until) -> Result<bool> {
            client.Wait(ctx, until, [&] { return scanned.load(); });
            if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, "context canceled");
            return scanned.exchange(false);
          };
          io.show = ShowCode;
          io.now = [] { return std::chrono::steady_clock::now(); };
          io.wallNow = [] { return std::chrono::system_clock::now(); };
          return QrLoginConversation(io, app, answers);
        };
      });
}

}  // namespace qp::telegram
