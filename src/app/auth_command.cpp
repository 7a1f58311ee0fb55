/*
 * Runs the terminal login and produces the configuration the user then pastes into an MCP client.
 * AuthCommand gathers options from its own flags and the root's, validates the app ID and proxy,
 * logs in by phone or QR code, and finally logs the snippet. Each step returns early on failure,
 * so a snippet appears only after a successful login.
 */
#include "app/commands.h"
#include "json/escape.h"
#include "log/log.h"
#include "proxy/settings.h"
#include "telegram/login/auth.h"

namespace qp::app {

Status AuthCommand(const cli::Context& auth) {
  const std::string phone = auth.String("phone");
  const bool qr = auth.Bool("qr");
  const cli::Context root = auth.Root();
  telegram::AuthOptions options;
  options.appId = root.Int("app-id");
  options.apiHash = root.String("api-hash");
  options.sessionPath = SessionPath(root);
  // Assigned only when the flag is set; otherwise the field keeps its default.
  if (auth.IsSet("password")) options.password = auth.String("password");
  options.fresh = auth.Bool("new");
  // Comes ahead of the proxy check, so when both settings are bad the app ID is the one reported.
  QP_TRY(CheckAppId(options.appId));
  auto proxy = ProxySetting(root);
  QP_TRY(proxy);
  options.proxy = *proxy;

  log::Event announce = log::Info();
  // A QR login has no phone number to announce.
  if (!qr) announce.Str("phone", phone);
  announce.Str("session", options.sessionPath).Int("app-id", options.appId).Msg("Authenticate with Telegram");
  // A failed login goes back to main, which reports it under the command's failure message.
  QP_TRY(qr ? telegram::AuthQr(options) : telegram::Auth(phone, options));
  // The terminal shows the snippet to paste, proxy password and secret included; the debug log
  // file keeps it on one line and without them.
  const std::string proxyText = options.proxy ? root.String("proxy") : "";
  log::Info()
      .RawJson("config", EncodeConfigSnippet(options.appId, options.apiHash, proxyText),
               EncodeConfigSnippet(options.appId, options.apiHash, proxy::Masked(proxyText), true))
      .Msg("Successfully authenticated with Telegram");
  return {};
}

Result<std::shared_ptr<const proxy::Settings>> ProxySetting(const cli::Context& root) {
  const std::string text = root.String("proxy");
  // A null pointer inside a successful result means no proxy, which callers must tell apart from
  // an error.
  if (text.empty()) return std::shared_ptr<const proxy::Settings>();
  auto parsed = proxy::Parse(text);
  QP_TRY(parsed);
  return std::shared_ptr<const proxy::Settings>(std::make_shared<proxy::Settings>(std::move(*parsed)));
}

Status CheckAppId(int64_t appId) {
  // Both limits are included: 2147483647 passes and 2147483648 is refused.
  if (appId >= INT32_MIN && appId <= INT32_MAX) return {};
  return Error(ErrorKind::kUsage, "app-id: " + std::to_string(appId) + " is outside the signed 32-bit range");
}

// Built by hand so that one routine yields both layouts: line(2) is a newline and two tabs
// normally, and nothing when compact.
std::string EncodeConfigSnippet(int64_t appId, std::string_view apiHash, std::string_view proxy,
                                bool compact) {
  // Line break and indentation before a member (or a closing brace) at `depth`.
  auto line = [compact](int depth) { return compact ? std::string() : "\n" + std::string(depth, '\t'); };
  const char* colon = compact ? ":" : ": ";
  std::string out = "{" + line(1) + "\"telegram\"" + colon + "{" + line(2) + "\"command\"" + colon +
                    "\"quillpost\"," + line(2) + "\"env\"" + colon + "{" + line(3) + "\"TG_APP_ID\"" + colon;
  // AppendString supplies the quotes and escaping, so values must not be quoted beforehand.
  json::AppendString(out, std::to_string(appId));
  out.append(",").append(line(3)).append("\"TG_API_HASH\"").append(colon);
  json::AppendString(out, apiHash);
  if (!proxy.empty()) {
    out.append(",").append(line(3)).append("\"TG_PROXY\"").append(colon);
    json::AppendString(out, proxy);
  }
  // Closes env, telegram and the outer object, at depths 2, 1 and 0.
  out.append(line(2)).append("}").append(line(1)).append("}").append(line(0)).append("}");
  return out;
}

}  // namespace qp::app
