#include "telegram/auth.h"

#include <unistd.h>

#include <optional>

#include "telegram/client.h"
#include "telegram/login.h"

namespace qp::telegram {

Status Auth(const std::string& phone, int64_t appId, const std::string& apiHash,
            const std::string& sessionPath, const std::string& password, bool isNew) {
  if (isNew) ::unlink(sessionPath.c_str());  // a missing file is fine

  TelegramClient client(appId, apiHash, sessionPath);
  client.SetReadyTimeout(std::nullopt);  // at the terminal, keep trying until Telegram answers
  client.RequireSaves();  // a login whose key is not kept must not report success
  if (Status s = CreateSessionDir(sessionPath); !s) return s;

  const AppCredentials app{appId, apiHash};
  const LoginAnswers answers{phone, password, CodePrompt};
  Status run = client.RunWith([&](const Context& ctx) -> Status {
    Invoker invoke = [&](const tl::Object& request) { return client.Invoke(ctx, request); };
    return LoginAndGreet(invoke, [&] { return client.FetchSelf(ctx); }, app, answers);
  });
  if (!run) return Wrap("client error", std::move(run).error());
  return Status::Ok();
}

}  // namespace qp::telegram
