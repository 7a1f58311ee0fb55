#include "telegram/auth.h"

#include <cstdio>
#include <optional>

#include "log/log.h"
#include "os/file.h"
#include "os/system.h"
#include "telegram/client.h"
#include "telegram/login.h"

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

}  // namespace

Status Auth(const std::string& phone, int64_t appId, const std::string& apiHash,
            const std::string& sessionPath, const std::string& password, bool passwordGiven,
            bool isNew) {
  if (isNew) file::RemoveFile(sessionPath);  // a missing file is fine

  TelegramClient client(appId, apiHash, sessionPath);
  client.SetReadyTimeout(std::nullopt);  // at the terminal, keep trying until Telegram answers
  client.RequireSaves();  // a login whose key is not kept must not report success
  // Waiting without limit, the person at the terminal is told about every failed attempt.
  client.OnRetry([](const Error& reason, std::chrono::milliseconds wait) {
    log::Warn().Err(reason).Str("retry-in", WaitText(wait)).Msg("Failed to connect to Telegram");
  });
  QP_TRY(CreateSessionDir(sessionPath));

  // A logged-in account's status check (users.getUsers) goes out with the connection.
  client.SendFirstBeside(TelegramClient::SelfRequest());
  const AppCredentials app{appId, apiHash};
  LoginAnswers answers{phone, password, CodePrompt};
  // Without --password, a person at a terminal types it unseen; elsewhere the empty password
  // is sent and refused as before.
  if (!passwordGiven && os::IsTerminal(os::kStdin)) answers.askPassword = PasswordPrompt;
  Status run = client.RunWith([&](const Context& ctx) -> Status {
    Invoker invoke = [&](const tl::Object& request) { return client.Invoke(ctx, request); };
    return LoginAndGreet(invoke, [&] { return client.FetchSelf(ctx); }, app, answers);
  });
  QP_TRY(run, "client error");
  return Status::Ok();
}

}  // namespace qp::telegram
