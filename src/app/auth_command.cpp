#include "app/commands.h"
#include "json/escape.h"
#include "log/log.h"
#include "telegram/auth.h"

namespace qp::app {

Status AuthCommand(const cli::Context& auth) {
  const std::string phone = auth.String("phone");
  const bool qr = auth.Bool("qr");
  const bool isNew = auth.Bool("new");
  const std::string password = auth.String("password");
  const cli::Context root = auth.Root();
  const int64_t appId = root.Int("app-id");
  const std::string apiHash = root.String("api-hash");
  const std::string sessionPath = SessionPath(root);
  QP_TRY(CheckAppId(appId));
  auto proxy = ProxySetting(root);
  QP_TRY(proxy);

  log::Event announce = log::Info();
  if (!qr) announce.Str("phone", phone);
  announce.Str("session", sessionPath).Int("app-id", appId).Msg("Authenticate with Telegram");
  Status st = qr ? telegram::AuthQr(appId, apiHash, sessionPath, password, auth.IsSet("password"),
                                    isNew, *proxy)
                 : telegram::Auth(phone, appId, apiHash, sessionPath, password,
                                  auth.IsSet("password"), isNew, *proxy);
  if (!st) {
    log::Fatal().Err(st.error()).Msg("Failed to authenticate with Telegram");
  }
  log::Info()
      .RawJson("config", EncodeConfigSnippet(appId, apiHash, *proxy ? root.String("proxy") : ""))
      .Msg("Successfully authenticated with Telegram");
  return {};
}

Result<std::shared_ptr<const proxy::Settings>> ProxySetting(const cli::Context& root) {
  const std::string text = root.String("proxy");
  if (text.empty()) return std::shared_ptr<const proxy::Settings>();
  auto parsed = proxy::Parse(text);
  QP_TRY(parsed);
  return std::shared_ptr<const proxy::Settings>(std::make_shared<proxy::Settings>(std::move(*parsed)));
}

Status CheckAppId(int64_t appId) {
  if (appId >= INT32_MIN && appId <= INT32_MAX) return {};
  return Error(ErrorKind::kUsage, "app-id: " + std::to_string(appId) + " is outside the signed 32-bit range");
}

std::string EncodeConfigSnippet(int64_t appId, std::string_view apiHash, std::string_view proxy) {
  std::string out = "{\n\t\"telegram\": {\n\t\t\"command\": \"quillpost\",\n\t\t\"env\": {\n\t\t\t\"TG_APP_ID\": ";
  json::AppendString(out, std::to_string(appId));
  out.append(",\n\t\t\t\"TG_API_HASH\": ");
  json::AppendString(out, apiHash);
  if (!proxy.empty()) {
    out.append(",\n\t\t\t\"TG_PROXY\": ");
    json::AppendString(out, proxy);
  }
  out.append("\n\t\t}\n\t}\n}");
  return out;
}

}  // namespace qp::app
