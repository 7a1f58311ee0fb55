// The QR login conversation: export a login token on the home data centre, show it as a
// tg://login link (drawn as a QR code by the caller), and wait until a logged-in Telegram app
// has scanned it. It does no I/O of its own: requests, waiting, the clock and the display come
// in through QrLoginIo, so the tests drive it with scripted answers and a fake clock.
//
//   auth.exportLoginToken (api_id, api_hash, no except_ids)
//     auth.loginToken         show the link (unless it is the one shown), wait for
//                             updateLoginToken or the token's expiry, export again
//     auth.loginTokenSuccess  logged in
//     auth.loginTokenMigrateTo  move to that data centre, auth.importLoginToken there, which
//                             answers auth.loginTokenSuccess
//   SESSION_PASSWORD_NEEDED (from either) continues with the two-step verification exactly as
//   the phone login does.
//
// Exports are at least a second apart, also when updates come faster. Without a scan the login
// ends after the time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "telegram/invoker.h"
#include "telegram/login/login.h"

namespace qp::telegram {

struct QrLoginIo {
  using SteadyTime = std::chrono::steady_clock::time_point;
  // auth.exportLoginToken, sent on a session that takes updates.
  Invoker exportToken;
  // Every other request: auth.importLoginToken and the two-step verification.
  Invoker invoke;
  // Makes `dc` the home data centre (a new connection and key, kept in the session file).
  std::function<Status(int32_t dc)> moveTo;
  // Waits until `until` passes (false) or a scan was announced by updateLoginToken (true; the
  // notice is then used up). An error when the run is cancelled.
  std::function<Result<bool>(SteadyTime until)> waitForScan;
  // Shows a new code: the tg://login link of the token. An error (a link no QR code can hold)
  // ends the login with it, behind "show login code".
  std::function<Status(const std::string& link)> show;
  std::function<SteadyTime()> now;
  std::function<std::chrono::system_clock::time_point()> wallNow;  // tokens expire in Unix time
};

struct QrLoginTimings {
  std::chrono::milliseconds limit{std::chrono::minutes(5)};  // without a scan, give up
  std::chrono::milliseconds minExportGap{1000};  // never export more often than this
  // A token whose expiry, read against the local clock, lies in the past or more than
  // kMaxTokenLife ahead means the clocks disagree: it is then taken to live this long.
  std::chrono::milliseconds assumedLife{30000};
};

constexpr std::chrono::minutes kMaxTokenLife{10};

// The link a token is shown as: "tg://login?token=" and the token in URL-safe base64 without
// padding.
std::string LoginLink(BytesView token);

// Whether a pushed Updates value carries updateLoginToken (alone in updateShort, or among the
// updates of updates / updatesCombined).
bool AnnouncesLoginToken(const tl::Value& updates);

// "no scan within 5 minutes" (the limit in whole minutes, else in seconds).
std::string NoScanText(std::chrono::milliseconds limit);

// Runs the conversation until the session is logged in. Errors: "export login token: ...",
// "import login token: ...", "migrate to dc: ..." (from moveTo), the texts of
// SignInWithPassword and Authorized, NoScanText, and waitForScan's error.
Status QrLoginConversation(const QrLoginIo& io, const AppCredentials& app,
                           const LoginAnswers& answers, const QrLoginTimings& timings = {});

}  // namespace qp::telegram
