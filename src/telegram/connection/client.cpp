#include "telegram/connection/client.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "crypto/crypto.h"
#include "mtproto/link.h"
#include "mtproto/rpc_error.h"
#include "telegram/connection/first_request.h"
#include "telegram/connection/home_connection.h"
#include "telegram/connection/keeper.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

using std::chrono::milliseconds;
using mtproto::Clock;
using mtproto::TimePoint;

// "60", "1.5": a limit in seconds as the error texts print it.
std::string Seconds(milliseconds d) {
  char text[32];
  if (d.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(d.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000.0);
  }
  return text;
}

}  // namespace

struct TelegramClient::Impl {
  // A connection to a data centre that serves file or statistics requests of the home one.
  struct Aux {
    std::unique_ptr<mtproto::DcLink> link;
    bool authorized = false;
  };

  int64_t appId;
  std::string appHash;
  std::string sessionPath;
  ConnectionKeeper* keeper = nullptr;
  std::optional<milliseconds> readyTimeout = milliseconds(30000);
  std::optional<milliseconds> runLimit;
  std::optional<TimePoint> runDeadline;  // set by RunWith from runLimit
  ClientTimings timings;
  bool ran = false;
  bool stopped = false;

  std::atomic<bool> cancelled = false;
  std::stop_token stop;  // StopOn
  bool atOnce = false;    // StartCallbackAtOnce
  bool started = false;   // the home link is started, or a kept one another run starts
  std::mutex readyMu;
  std::optional<Status> readiness;  // Ready's outcome, once known

  bool requireSaves = false;
  SessionStart start = SessionStart::kExisting;
  RetryObserver onRetry;
  UpdateObserver onUpdate;
  std::shared_ptr<const proxy::Settings> proxy;  // null: connect directly

  std::shared_ptr<HomeConnection> home;
  std::mutex auxMu;
  std::map<int32_t, Aux> aux;

  Impl(int64_t id, std::string hash, std::string path, ConnectionKeeper* k)
      : appId(id), appHash(std::move(hash)), sessionPath(std::move(path)), keeper(k) {}

  // A new home connection for this run (held once when it is to be kept); not started.
  Result<std::shared_ptr<HomeConnection>> Open();
  // Sets `home`: the kept connection, or a new one (not started).
  Status TakeHome();
  // Starts the home link if it does not run yet and waits, once (later calls return the same
  // outcome), until it is ready and, with RequireSaves, its first session is saved. The errors
  // are RunWith's; a failure cancels the callback's context.
  Status Ready();
  Status WaitFirstReady();
  // Waits until `link` is ready for `generation`, failed, or the limit passed.
  Status WaitReady(mtproto::DcLink& link, uint64_t generation, std::optional<milliseconds> limit,
                   const Context* ctx);
  // `limit`, cut to the time left before the run's deadline.
  std::optional<milliseconds> WithinRun(std::optional<milliseconds> limit) const;
  // The run's deadline passed: "no answer from Telegram within <n> seconds", and the run ends.
  Error RunLimitPassed();
  // Sends `request` inside invokeWithoutUpdates, or as it is when `takeUpdates`.
  Result<Bytes> Send(mtproto::DcLink& link, const Context& ctx, BytesView request,
                     bool takeUpdates = false);
  mtproto::CallPtr Submit(mtproto::DcLink& link, BytesView request, bool takeUpdates);
  Result<Bytes> Await(const Context& ctx, const mtproto::CallPtr& call);
  // Sends `request` on the home link once it is ready (Ready); a request submitted before
  // the link starts goes out beside its first request.
  Result<Bytes> SendHome(const Context& ctx, BytesView request, bool takeUpdates);
  Result<Bytes> SendFollowingMoves(const Context& ctx, BytesView request, bool takeUpdates);
  // Moves the home link to `dc` unless it is there already.
  Status MoveHome(const Context& ctx, int32_t dc);
  Result<Bytes> SendOnAux(const Context& ctx, int32_t dc, BytesView request);
  // "migrate to dc: ..." for a connection that did not become ready in time.
  Error MigrateError(const mtproto::DcLink& link, int32_t dc, Error waited) const;
  // Ends the run: cancels the callback's context, closes the other data centres' connections
  // and closes the home connection, or gives it back to the keeper. Runs once.
  void StopAll();
};

Result<std::shared_ptr<HomeConnection>> TelegramClient::Impl::Open() {
  auto opened = std::make_shared<HomeConnection>(sessionPath, timings);
  HomeConnection::Setup setup;
  setup.appId = appId;
  setup.start = start;
  setup.onRetry = onRetry;
  setup.onUpdate = onUpdate;
  setup.proxy = proxy;
  if (keeper) {
    setup.idleClose = keeper->idleClose();
    setup.ping = keeper->ping();
  }
  QP_TRY(opened->Open(setup));
  return opened;
}

Status TelegramClient::Impl::TakeHome() {
  if (!keeper) {
    auto opened = Open();
    QP_TRY(opened);
    home = std::move(*opened);
    return Status::Ok();
  }
  auto taken = keeper->Take([&] { return Open(); });
  QP_TRY(taken);
  home = std::move(taken->home);
  started = taken->reused;
  return Status::Ok();
}

Status TelegramClient::Impl::Ready() {
  std::lock_guard<std::mutex> lock(readyMu);
  if (readiness) return *readiness;
  if (!started) {
    home->link().Start();
    started = true;
  }
  readiness = WaitFirstReady();
  if (!*readiness) {
    cancelled = true;
    home->signal()->Notify();
  }
  return *readiness;
}

std::optional<milliseconds> TelegramClient::Impl::WithinRun(std::optional<milliseconds> limit) const {
  if (!runDeadline) return limit;
  auto left = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(*runDeadline - Clock::now()));
  return limit ? std::min(*limit, left) : left;
}

Error TelegramClient::Impl::RunLimitPassed() {
  cancelled = true;
  if (home) home->signal()->Notify();
  return Error(ErrorKind::kTimeout, "no answer from Telegram within " + Seconds(*runLimit) + " seconds");
}

Status TelegramClient::Impl::WaitFirstReady() {
  mtproto::DcLink& link = home->link();
  Status ready = WaitReady(link, link.generation(), WithinRun(readyTimeout), nullptr);
  if (!ready) {
    Error e = std::move(ready).error();
    if (e.IsTimeout() && runDeadline && Clock::now() >= *runDeadline &&
        (!readyTimeout || *runLimit < *readyTimeout)) {
      return RunLimitPassed();
    }
    if (e.IsTimeout()) {
      std::string text = "connect: Telegram could not be reached within " +
                         Seconds(*readyTimeout) + " seconds";
      if (auto last = link.lastError()) text += ": " + last->text;
      e = Error(text);
    }
    return e;
  }
  if (requireSaves) {
    // A login saves only once it is done; whether it could is known now, before anything is
    // authorized.
    Status saved = start == SessionStart::kExisting ? home->WaitSaved() : home->CheckSavable();
    if (!saved) {
      return Wrap("save session", std::move(saved).error());
    }
  }
  return Status::Ok();
}

Status TelegramClient::Impl::WaitReady(mtproto::DcLink& link, uint64_t generation,
                                       std::optional<milliseconds> limit, const Context* ctx) {
  std::optional<TimePoint> deadline;
  if (limit) deadline = Clock::now() + *limit;
  home->signal()->WaitUntil(deadline, [&] {
    return link.ReadyFor(generation) || link.failure() || (ctx && ctx->Cancelled());
  });
  if (link.ReadyFor(generation)) return Status::Ok();
  if (auto failure = link.failure()) return *failure;
  if (ctx && ctx->Cancelled()) return Error(ErrorKind::kCancelled, "context canceled");
  return Error(ErrorKind::kTimeout, "timed out");
}

Result<Bytes> TelegramClient::Impl::Send(mtproto::DcLink& link, const Context& ctx,
                                         BytesView request, bool takeUpdates) {
  return Await(ctx, Submit(link, request, takeUpdates));
}

mtproto::CallPtr TelegramClient::Impl::Submit(mtproto::DcLink& link, BytesView request,
                                              bool takeUpdates) {
  return link.Submit(takeUpdates ? Bytes(request) : WithoutUpdates(request));
}

Result<Bytes> TelegramClient::Impl::Await(const Context& ctx, const mtproto::CallPtr& call) {
  home->signal()->WaitUntil(runDeadline, [&] { return call->done() || ctx.Cancelled(); });
  if (call->done()) return call->result();
  if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, "context canceled");
  return RunLimitPassed();
}

Result<Bytes> TelegramClient::Impl::SendHome(const Context& ctx, BytesView request,
                                             bool takeUpdates) {
  mtproto::DcLink& link = home->link();
  // Only a request without updates may go beside the first request, as it always has.
  mtproto::CallPtr call = takeUpdates ? nullptr : Submit(link, request, false);
  if (!Ready()) return Error(ErrorKind::kCancelled, "context canceled");
  return Await(ctx, call ? call : Submit(link, request, true));
}

Result<Bytes> TelegramClient::Impl::SendFollowingMoves(const Context& ctx, BytesView request,
                                                       bool takeUpdates) {
  mtproto::DcLink& link = home->link();
  auto answer = SendHome(ctx, request, takeUpdates);
  // Only the server's own refusals mark the home unusable or move the request.
  if (answer || !answer.error().rpc) return answer;
  using mtproto::ErrorClass;
  ErrorClass kind = mtproto::ClassifyError(answer.error());
  if (kind == ErrorClass::kPermanent) home->MarkUnusable();
  if (kind != ErrorClass::kMigrate && kind != ErrorClass::kMigrateAux) return answer;
  int32_t dc = static_cast<int32_t>(*answer.error().rpc->argument);
  // Another data centre needs a key of its own there, which only a login makes.
  if (start == SessionStart::kExisting && dc != link.dc()) return answer;
  if (kind == ErrorClass::kMigrateAux) return SendOnAux(ctx, dc, request);

  QP_TRY(MoveHome(ctx, dc));
  return Send(link, ctx, request, takeUpdates);
}

Status TelegramClient::Impl::MoveHome(const Context& ctx, int32_t dc) {
  mtproto::DcLink& link = home->link();
  std::lock_guard<std::mutex> lock(home->moveMutex());
  if (link.dc() == dc) return Status::Ok();
  uint64_t generation = link.MoveTo(dc);
  Status ready = WaitReady(link, generation, WithinRun(timings.migrate), &ctx);
  if (!ready) return MigrateError(link, dc, std::move(ready).error());
  return Status::Ok();
}

Error TelegramClient::Impl::MigrateError(const mtproto::DcLink& link, int32_t dc,
                                         Error waited) const {
  if (waited.IsTimeout()) {
    auto last = link.lastError();
    waited = last ? *last
                  : Error("DC " + std::to_string(dc) + " not ready within " +
                          Seconds(timings.migrate) + " seconds");
  }
  return Wrap("migrate to dc", std::move(waited));
}

Result<Bytes> TelegramClient::Impl::SendOnAux(const Context& ctx, int32_t dc, BytesView request) {
  mtproto::DcLink* link = nullptr;
  {
    std::lock_guard<std::mutex> lock(auxMu);
    Aux& a = aux[dc];
    if (!a.link) {
      a.link = std::make_unique<mtproto::DcLink>(home->LinkOptionsFor(dc, false, {}));
      a.link->Start();
    }
    link = a.link.get();
    Status ready = WaitReady(*link, 1, WithinRun(timings.migrate), &ctx);
    if (!ready) return MigrateError(*link, dc, std::move(ready).error());
    if (!a.authorized) {
      tl::Object exportReq(tl::names::kAuthExportAuthorization);
      exportReq.Set(tl::fields::kDcId, dc);
      auto exportBody = tl::Encode(exportReq);
      QP_TRY(exportBody, "export authorization");
      auto exported = Send(home->link(), ctx, *exportBody);
      QP_TRY(exported, "export authorization");
      auto decoded = tl::DecodeObject(*exported);
      QP_TRY(decoded, "export authorization");
      tl::Object importReq(tl::names::kAuthImportAuthorization);
      importReq.Set(tl::fields::kId, (*decoded)->Long(tl::fields::kId));
      importReq.Set(tl::fields::kBytes, (*decoded)->Str(tl::fields::kBytes));
      auto importBody = tl::Encode(importReq);
      QP_TRY(importBody, "import authorization");
      auto imported = Send(*link, ctx, *importBody);
      QP_TRY(imported, "import authorization");
      a.authorized = true;
    }
  }
  return Send(*link, ctx, request);
}

void TelegramClient::Impl::StopAll() {
  if (stopped) return;
  stopped = true;
  cancelled = true;
  if (!home) return;
  home->signal()->Notify();
  {
    std::lock_guard<std::mutex> lock(auxMu);
    for (auto& [dc, a] : aux) {
      if (a.link) a.link->Stop();
    }
  }
  if (keeper) {
    keeper->Give(home);
  } else {
    home->link().Stop();
  }
  (void)home->WaitSaved();  // RunWith reads the outcome when saves are required
}

bool Context::Cancelled() const {
  const TelegramClient::Impl& run = *client_.impl_;
  return run.cancelled || run.stop.stop_requested() || (run.home && run.home->failed()->load());
}

TelegramClient::TelegramClient(int64_t appId, std::string appHash, std::string sessionPath)
    : TelegramClient(appId, std::move(appHash), std::move(sessionPath), nullptr) {}

TelegramClient::TelegramClient(int64_t appId, std::string appHash, std::string sessionPath,
                               ConnectionKeeper* keeper)
    : impl_(std::make_unique<Impl>(appId, std::move(appHash), std::move(sessionPath), keeper)) {}

TelegramClient::~TelegramClient() { impl_->StopAll(); }

void TelegramClient::SetReadyTimeout(std::optional<milliseconds> limit) {
  impl_->readyTimeout = limit;
}

void TelegramClient::SetRunLimit(std::optional<milliseconds> limit) { impl_->runLimit = limit; }

void TelegramClient::SetTimings(const ClientTimings& timings) { impl_->timings = timings; }

void TelegramClient::SetProxy(std::shared_ptr<const proxy::Settings> proxy) {
  impl_->proxy = std::move(proxy);
}

void TelegramClient::RequireSaves() { impl_->requireSaves = true; }

void TelegramClient::SetSessionStart(SessionStart start) { impl_->start = start; }

void TelegramClient::OnRetry(RetryObserver observer) { impl_->onRetry = std::move(observer); }

Status TelegramClient::RunWith(const Callback& callback) {
  Impl& im = *impl_;
  if (im.ran) return Error("client already ran");
  im.ran = true;
  if (im.runLimit) im.runDeadline = Clock::now() + *im.runLimit;

  QP_TRY(im.TakeHome());
  mtproto::DcLink& link = im.home->link();
  // Unless the callback starts with a connection this run starts, it waits for the connection.
  if (!im.atOnce || im.started) {
    if (Status ready = im.Ready(); !ready) {
      im.StopAll();
      return ready;
    }
  }
  const Context ctx(*this);
  Status result = callback(ctx);
  // A connection that did not become ready decides the run, as it does for a callback that
  // waited for it (the callback may not even have sent a request).
  if (Status ready = im.Ready(); !ready) {
    im.StopAll();
    return ready;
  }
  std::optional<Error> failure = link.failure();
  im.StopAll();
  if (failure) return *failure;
  QP_TRY(result, "callback");
  Status saved = im.home->FinishSaves(im.requireSaves);
  if (im.requireSaves) QP_TRY(saved, "save session");
  return Status::Ok();
}

Result<tl::Value> TelegramClient::Invoke(const Context& ctx, const tl::Object& request) {
  return InvokeRequest(ctx, request, false);
}

Result<tl::Value> TelegramClient::InvokeTakingUpdates(const Context& ctx,
                                                      const tl::Object& request) {
  return InvokeRequest(ctx, request, true);
}

Status TelegramClient::MoveHome(const Context& ctx, int32_t dc) {
  if (!impl_->home) return Error("migrate to dc: the client is not running");
  if (!impl_->Ready()) return Error(ErrorKind::kCancelled, "context canceled");
  return impl_->MoveHome(ctx, dc);
}

void TelegramClient::Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& done) {
  if (!impl_->home || !impl_->Ready()) return;
  impl_->home->signal()->WaitUntil(deadline, [&] { return done() || ctx.Cancelled(); });
}

void TelegramClient::OnUpdate(UpdateObserver observer) { impl_->onUpdate = std::move(observer); }

Result<tl::Value> TelegramClient::InvokeRequest(const Context& ctx, const tl::Object& request,
                                                bool takeUpdates) {
  Impl& im = *impl_;
  if (!im.home) return Error("rpcDoRequest: the client is not running");
  const tl::Combinator c = request.combinator();
  if (!c || !c.isFunction()) {
    return Error("rpcDoRequest: " + std::string(request.Name()) + " is not a method");
  }
  auto body = tl::Encode(request);
  QP_TRY(body, "rpcDoRequest: encode");
  if (im.stop.stop_requested()) return Error(ErrorKind::kCancelled, "rpcDoRequest: context canceled");
  auto answer = im.SendFollowingMoves(ctx, *body, takeUpdates);
  QP_TRY(answer, "rpcDoRequest");
  auto value = tl::Decode(*answer, c.resultType());
  QP_TRY(value, "rpcDoRequest: decode answer");
  return std::move(*value);
}

void TelegramClient::StartCallbackAtOnce() { impl_->atOnce = true; }

void TelegramClient::StopOn(std::stop_token stop) { impl_->stop = std::move(stop); }

tl::Object TelegramClient::SelfRequest() {
  tl::Object request(tl::names::kUsersGetUsers);
  request.Set(tl::fields::kId, tl::Vector{tl::Value(tl::Object(tl::names::kInputUserSelf))});
  return request;
}

Invoker BindInvoker(TelegramClient& client, const Context& ctx) {
  return [&client, &ctx](const tl::Object& request) { return client.Invoke(ctx, request); };
}

Result<tl::ObjectPtr> TelegramClient::FetchSelf(const Context& ctx) {
  auto answer = Invoke(ctx, SelfRequest());
  QP_TRY(answer);
  std::string printed = "[";
  if (const tl::Vector* users = answer->AsVector()) {
    for (const tl::Value& v : *users) {
      const tl::ObjectPtr* obj = v.AsObject();
      if (obj && *obj && (*obj)->Name() == tl::names::kUser) return *obj;
      if (printed.size() > 1) printed += " ";
      printed += v.Dump();
    }
  }
  printed += "]";
  return Error("users response count: " + printed);
}

}  // namespace qp::telegram
