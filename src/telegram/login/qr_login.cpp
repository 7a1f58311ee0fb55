/*
 * Logs a session in by QR code: it exports a login token, has the caller display it as a link, and
 * exports again once a scan is announced or the token runs out. The answer to an export decides
 * the way on: a token is shown and waited on, a migrate answer goes through Import, and other
 * objects end in Finished. Between rounds the conversation keeps just the deadline, set once at
 * the start, and the last link shown.
 */
#include "telegram/login/qr_login.h"

#include <algorithm>

#include "json/base64.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

using std::chrono::milliseconds;
using SteadyTime = QrLoginIo::SteadyTime;

// Gives null when the value holds no object; Is takes null as no match, so the two can be chained
// without a check.
tl::ObjectPtr ObjectOf(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o ? *o : nullptr;
}

bool Is(const tl::ObjectPtr& o, std::string_view name) { return o && o->Name() == name; }

// How long a token has left, from its expiry date (Unix seconds).
milliseconds Remaining(const QrLoginIo& io, const QrLoginTimings& timings, int32_t expires) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(expires));
  auto left = std::chrono::duration_cast<milliseconds>(at - io.wallNow());
  // A life of exactly kMaxTokenLife is still believed; zero, negative or longer ones are replaced
  // by the assumed life.
  if (left <= milliseconds(0) || left > kMaxTokenLife) return timings.assumedLife;
  return left;
}

// auth.loginTokenSuccess ends the login with its authorization; anything else is unexpected.
Status Finished(const tl::Value& answer, std::string_view step) {
  tl::ObjectPtr o = ObjectOf(answer);
  if (Is(o, tl::names::kAuthLoginTokenSuccess)) return Authorized(o->Obj(tl::fields::kAuthorization));
  return Error(std::string(step) + ": got unexpected response " + AnswerTypeName(answer));
}

Status Import(const QrLoginIo& io, const LoginAnswers& answers, const tl::Object& migrate) {
  // The move must come before the import, because io.invoke then has to reach the data centre that
  // the token was issued for.
  QP_TRY(io.moveTo(migrate.Int(tl::fields::kDcId)));
  Result<tl::Value> got =
      io.invoke(tl::Object(tl::names::kAuthImportLoginToken).Set(tl::fields::kToken, migrate.Str(tl::fields::kToken)));
  if (!got) {
    if (IsRpcError(got.error(), "SESSION_PASSWORD_NEEDED")) {
      return SignInWithPassword(io.invoke, answers);
    }
    return Wrap("import login token", std::move(got).error());
  }
  return Finished(*got, "import login token");
}

}  // namespace

std::string LoginLink(BytesView token) {
  return "tg://login?token=" + json::Base64UrlEncode(token);
}

bool AnnouncesLoginToken(const tl::Value& updates) {
  tl::ObjectPtr o = ObjectOf(updates);
  if (Is(o, tl::names::kUpdateShort)) return Is(o->Obj(tl::fields::kUpdate), tl::names::kUpdateLoginToken);
  // A null object also leaves here, since both tests fail for it; the loop below may therefore
  // dereference o.
  if (!Is(o, tl::names::kUpdates) && !Is(o, tl::names::kUpdatesCombined)) return false;
  for (const tl::Value& u : o->Vec(tl::fields::kUpdates)) {
    if (Is(ObjectOf(u), tl::names::kUpdateLoginToken)) return true;
  }
  return false;
}

std::string NoScanText(milliseconds limit) {
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit);
  // The cast truncates, so equality proves whole minutes: 90 s becomes 1 min, differs from the
  // limit and is reported as 90 seconds.
  if (minutes.count() > 0 && minutes == limit) {
    return "no scan within " + std::to_string(minutes.count()) +
           (minutes.count() == 1 ? " minute" : " minutes");
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "no scan within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

Status QrLoginConversation(const QrLoginIo& io, const AppCredentials& app,
                           const LoginAnswers& answers, const QrLoginTimings& timings) {
  const SteadyTime deadline = io.now() + timings.limit;
  std::string shown;
  for (;;) {
    // Read before the request, so the time the export itself takes counts towards the gap.
    const SteadyTime exported = io.now();
    Result<tl::Value> got = io.exportToken(tl::Object(tl::names::kAuthExportLoginToken)
                                               .Set(tl::fields::kApiId, static_cast<int32_t>(app.appId))
                                               .Set(tl::fields::kApiHash, app.apiHash)
                                               .Set(tl::fields::kExceptIds, tl::Vector{}));
    if (!got) {
      if (IsRpcError(got.error(), "SESSION_PASSWORD_NEEDED")) {
        return SignInWithPassword(io.invoke, answers);
      }
      return Wrap("export login token", std::move(got).error());
    }
    tl::ObjectPtr answer = ObjectOf(*got);
    if (Is(answer, tl::names::kAuthLoginTokenMigrateTo)) return Import(io, answers, *answer);
    if (!Is(answer, tl::names::kAuthLoginToken)) return Finished(*got, "export login token");

    std::string link = LoginLink(answer->Str(tl::fields::kToken));
    if (link != shown) {
      QP_TRY(io.show(link), "show login code");
      shown = std::move(link);
    }
    // Export again when the token expires, or once a scan is announced; never sooner than a
    // gap after this export.
    const SteadyTime earliest = exported + timings.minExportGap;
    const SteadyTime expiry =
        std::max(earliest, io.now() + Remaining(io, timings, answer->Int(tl::fields::kExpires)));
    bool scanned = false;
    for (;;) {
      SteadyTime now = io.now();
      SteadyTime next = scanned ? earliest : expiry;
      // Tested before the deadline, so a scan announced right at the limit still gets its export,
      // provided the gap is over. An expiry falling on the deadline ends the login instead.
      if (scanned && now >= next) break;
      if (now >= deadline) return Error(NoScanText(timings.limit));
      if (now >= next) break;
      Result<bool> scan = io.waitForScan(std::min(next, deadline));
      QP_TRY(scan);
      // A scan must be remembered: while the gap runs out the next wait returns false, and
      // forgetting the scan would put the wait back to the token's expiry.
      scanned = scanned || *scan;
    }
  }
}

}  // namespace qp::telegram
