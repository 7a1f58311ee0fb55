/*
 * Runs one Telegram session: RunWith restores the saved state, starts the home connection, waits
 * until it is ready, calls the callback and then stops everything. Inside the callback, Invoke
 * encodes a request, sends it on the home link and decodes the answer; a migrate error either
 * moves the home link or sends the request over an auxiliary one. Links, calls and waits share one
 * signal and one cancel flag, so a permanent failure at home also ends the waits of blocked
 * requests. Whenever the home link becomes ready, its key is saved in the background. Observers
 * and timings must be set before RunWith, which copies them into the link options.
 */
#include "telegram/client.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "crypto/crypto.h"
#include "mtproto/link.h"
#include "telegram/dc_options.h"
#include "telegram/first_request.h"
#include "telegram/session_file.h"

namespace qp::telegram {
namespace {

using std::chrono::milliseconds;
using mtproto::Clock;
using mtproto::TimePoint;

constexpr int32_t kDefaultDc = 2;

// "60", "1.5": a limit in seconds as the error texts print it.
std::string Seconds(milliseconds d) {
  char text[32];
  if (d.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(d.count() / 1000));
  } else {
    // %g drops trailing zeros, so 1500 ms prints as "1.5".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000.0);
  }
  return text;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": cannot read");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parsing a PEM costs OpenSSL more than a whole run otherwise spends on its own work, so
// each distinct key text is parsed once per process.
Result<std::vector<crypto::RsaPublicKey>> ParseKeysCached(const std::string& pem) {
  static std::mutex mu;
  static std::map<std::string, std::vector<crypto::RsaPublicKey>> parsed;
  // Held while parsing too, so two threads with the same text do not both pay for it.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = parsed.find(pem); it != parsed.end()) return it->second;
  auto keys = crypto::ParseRsaPublicKeysPem(pem);
  if (!keys) return keys;
  // A simple bound on the cache: with eight texts held, the next new one empties it first. Failed
  // parses are not stored and are tried again.
  if (parsed.size() >= 8) parsed.clear();
  parsed.emplace(pem, *keys);
  return keys;
}

// Decodes the first request's answer and checks that it comes from `dc`.
Result<ConfigRecord> ReadConfig(BytesView answer, int32_t dc) {
  auto v = tl::Decode(answer, "Config");
  QP_TRY(v, "decode config");
  const tl::ObjectPtr* obj = v->AsObject();
  if (!obj || !*obj || (*obj)->Name() != "config") return Error("decode config: not a config");
  ConfigRecord config = ConfigFromTl(**obj);
  // An answer from another data centre means the link is not where it is believed to be. Accepting
  // it would save the key under the wrong number.
  if (config.thisDc != dc) {
    return Error("config of DC " + std::to_string(config.thisDc) + " received from DC " +
                 std::to_string(dc));
  }
  return config;
}

}  // namespace

// State shared by the caller's threads and the links' callbacks. Each mutex guards its own part:
// mu the address list, besideMu the early call, saveMu the saves, moveMu the moves of the home
// link, auxMu the auxiliary links.
struct TelegramClient::Impl {
  // A connection to a data centre that serves file or statistics requests of the home one.
  struct Aux {
    std::unique_ptr<mtproto::DcLink> link;
    // True once the account's authorization has been imported over this link.
    bool authorized = false;
  };

  int64_t appId;
  std::string appHash;
  SessionFileStore store;
  // How long RunWith waits for the first connection; nullopt waits without limit.
  std::optional<milliseconds> readyTimeout = milliseconds(60000);
  ClientTimings timings;
  bool ran = false;

  // One signal for everything, so a single wait can watch a link, a call and the cancel flag
  // together.
  std::shared_ptr<mtproto::Signal> signal = std::make_shared<mtproto::Signal>();
  // Shared with the Context and the home link's failure callback, and never reset, which is one
  // reason a client runs only once.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::vector<crypto::RsaPublicKey> serverKeys;
  Bytes firstRequest;
  // SendFirstBeside's request (encoded, without wrappers) and its call on the home link, until
  // the callback's first Invoke takes them.
  std::optional<tl::Object> beside;
  std::mutex besideMu;
  Bytes besideBody;
  mtproto::CallPtr besideCall;

  std::mutex mu;  // dcOptions
  std::vector<DcOptionRecord> dcOptions;

  // The session file is written beside the callback (its flush to disk can take longer than
  // a request); saves stay in order and the run ends only once the last one is done.
  std::mutex saveMu;
  std::future<Status> pendingSave;
  Status lastSave;  // the outcome of the last save that finished
  bool requireSaves = false;
  TelegramClient::RetryObserver onRetry;
  TelegramClient::UpdateObserver onUpdate;

  // Null until RunWith creates it; the public calls that send requests check this first.
  std::unique_ptr<mtproto::DcLink> home;
  std::mutex moveMu;  // one move between data centres at a time
  std::mutex auxMu;
  std::map<int32_t, Aux> aux;

  Impl(int64_t id, std::string hash, std::string path)
      : appId(id), appHash(std::move(hash)), store(std::move(path)) {}

  Status LoadSeams();
  mtproto::LinkOptions LinkOptionsFor(int32_t dc, bool isHome);
  Status OnHomeReady(const mtproto::LinkState& state, BytesView answer);
  void SaveInBackground(SessionState state, ConfigRecord config);
  // Waits for the save under way, if any; returns the outcome of the last save.
  Status WaitSaved();
  // Waits until `link` is ready for `generation`, failed, or the limit passed.
  Status WaitReady(mtproto::DcLink& link, uint64_t generation, std::optional<milliseconds> limit,
                   const Context* ctx);
  // Sends `request` inside invokeWithoutUpdates, or as it is when `takeUpdates`.
  Result<Bytes> Send(mtproto::DcLink& link, const Context& ctx, BytesView request,
                     bool takeUpdates = false);
  // The answer to the request sent beside the connection's first one, when `request` is the
  // callback's first and that answer is usable; nullopt: send the request as usual.
  std::optional<Result<Bytes>> TakeAnswerBeside(const Context& ctx, BytesView request);
  Result<Bytes> SendFollowingMoves(const Context& ctx, BytesView request, bool takeUpdates);
  // Moves the home link to `dc` unless it is there already.
  Status MoveHome(const Context& ctx, int32_t dc);
  Result<Bytes> SendOnAux(const Context& ctx, int32_t dc, BytesView request);
  // "migrate to dc: ..." for a connection that did not become ready in time.
  Error MigrateError(const mtproto::DcLink& link, int32_t dc, Error waited) const;
  void StopAll();
};

// Fills the address list and the server keys. It has to run before LinkOptionsFor, which copies
// the keys into the options. In test builds a non-empty environment variable replaces the whole
// list or key set.
Status TelegramClient::Impl::LoadSeams() {
  dcOptions = BuiltinDcOptions();
  auto keys = ParseKeysCached(std::string(BuiltinServerKeysPem()));
  QP_TRY(keys, "built-in server keys");
  serverKeys = std::move(*keys);
#ifdef QUILLPOST_TEST_SEAMS
  if (const char* dcs = std::getenv("QUILLPOST_TEST_DCS"); dcs && *dcs) {
    auto list = ParseDcList(dcs);
    QP_TRY(list, "QUILLPOST_TEST_DCS");
    dcOptions = std::move(*list);
  }
  if (const char* path = std::getenv("QUILLPOST_TEST_SERVER_KEYS"); path && *path) {
    auto pem = ReadFile(path);
    QP_TRY(pem, "QUILLPOST_TEST_SERVER_KEYS");
    auto parsed = ParseKeysCached(*pem);
    QP_TRY(parsed, "QUILLPOST_TEST_SERVER_KEYS");
    serverKeys = std::move(*parsed);
  }
#endif
  return Status::Ok();
}

mtproto::LinkOptions TelegramClient::Impl::LinkOptionsFor(int32_t dc, bool isHome) {
  mtproto::LinkOptions o;
  o.dc = dc;
  o.serverKeys = serverKeys;
  // Looks the addresses up at each call instead of copying them, since OnHomeReady may replace the
  // list while the link is running. The lock covers that exchange.
  o.addresses = [this](int32_t id) {
    std::lock_guard<std::mutex> lock(mu);
    return ChooseAddresses(dcOptions, id);
  };
  o.initRequest = firstRequest;
  if (isHome) {
    o.onReady = [this](const mtproto::LinkState& state, BytesView answer) {
      return OnHomeReady(state, answer);
    };
  } else {
    // An auxiliary link only has its config checked. It neither updates the address list nor
    // writes the session file, which belongs to the home connection.
    o.onReady = [](const mtproto::LinkState& state, BytesView answer) -> Status {
      QP_TRY(ReadConfig(answer, state.dc));
      return Status::Ok();
    };
  }
  o.timings.resend = timings.resend;
  o.timings.maxAttempts = timings.maxAttempts;
  o.timings.ping = timings.ping;
  o.connectLimit = timings.connect;
  o.floodLimit = timings.flood;
  o.signal = signal;
  if (isHome && onRetry) {
    o.onRetry = [observer = onRetry](const Error& reason, Clock::duration wait) {
      observer(reason, std::chrono::duration_cast<milliseconds>(wait));
    };
  }
  if (isHome && onUpdate) {
    // The signal comes after the observer, so that a thread in Wait tests its condition again with
    // the update already delivered. A body that does not decode as Updates is dropped, but still
    // wakes the waiters.
    o.onUpdate = [observer = onUpdate, signal = signal](BytesView body) {
      if (auto updates = tl::Decode(body, "Updates")) observer(*updates);
      signal->Notify();
    };
  }
  if (isHome) {
    // The run ends with the home connection's permanent failure; the callback is cancelled.
    o.onFailure = [cancelled = cancelled, signal = signal] {
      *cancelled = true;
      signal->Notify();
    };
  }
  return o;
}

Status TelegramClient::Impl::OnHomeReady(const mtproto::LinkState& state, BytesView answer) {
  auto config = ReadConfig(answer, state.dc);
  QP_TRY(config);
  // A config without addresses keeps the list in use; an empty one would leave no way to connect
  // again.
  if (config->dcOptions && !config->dcOptions->empty()) {
    std::lock_guard<std::mutex> lock(mu);
    dcOptions = *config->dcOptions;
  }
  // The key and salt come from the link, the number of the data centre from the config that
  // ReadConfig has matched with it.
  SessionState session;
  session.dc = config->thisDc;
  session.authKey = state.authKey;
  session.authKeyId = crypto::AuthKeyIdBytes(state.authKey);
  session.salt = state.salt;
  SaveInBackground(std::move(session), std::move(*config));
  return Status::Ok();
}

void TelegramClient::Impl::SaveInBackground(SessionState state, ConfigRecord config) {
  std::lock_guard<std::mutex> lock(saveMu);
  // Waits for the previous save before starting the next, so two never write at once and the
  // newest state is written last. get() also empties the future, and its outcome is kept in
  // lastSave.
  if (pendingSave.valid()) lastSave = pendingSave.get();
  pendingSave = std::async(std::launch::async, [this, state = std::move(state),
                                                config = std::move(config)] {
    return Save(store, state, config);  // a failed save leaves the old file
  });
}

Status TelegramClient::Impl::WaitSaved() {
  std::lock_guard<std::mutex> lock(saveMu);
  // With no save under way this returns the last known outcome, so it can be called repeatedly.
  if (pendingSave.valid()) lastSave = pendingSave.get();
  return lastSave;
}

Status TelegramClient::Impl::WaitReady(mtproto::DcLink& link, uint64_t generation,
                                       std::optional<milliseconds> limit, const Context* ctx) {
  std::optional<TimePoint> deadline;
  // The deadline is fixed once, so wake-ups meant for others do not extend the wait.
  if (limit) deadline = Clock::now() + *limit;
  signal->WaitUntil(deadline, [&] {
    return link.ReadyFor(generation) || link.failure() || (ctx && ctx->Cancelled());
  });
  // Readiness is tested first: a link that became ready just as the limit passed or the run was
  // cancelled still counts. With none of the three conditions met, only the deadline can have
  // ended the wait.
  if (link.ReadyFor(generation)) return Status::Ok();
  if (auto failure = link.failure()) return *failure;
  if (ctx && ctx->Cancelled()) return Error(ErrorKind::kCancelled, "context canceled");
  return Error(ErrorKind::kTimeout, "timed out");
}

Result<Bytes> TelegramClient::Impl::Send(mtproto::DcLink& link, const Context& ctx,
                                         BytesView request, bool takeUpdates) {
  // Updates are suppressed by wrapping the request unless the caller wants them.
  mtproto::CallPtr call = link.Submit(takeUpdates ? Bytes(request) : WithoutUpdates(request));
  signal->WaitUntil(std::nullopt, [&] { return call->done() || ctx.Cancelled(); });
  // Tests the call, not the flag, so an answer that arrived along with the cancellation is still
  // returned.
  if (!call->done()) return Error(ErrorKind::kCancelled, "context canceled");
  return call->result();
}

std::optional<Result<Bytes>> TelegramClient::Impl::TakeAnswerBeside(const Context& ctx,
                                                                    BytesView request) {
  mtproto::CallPtr call;
  {
    std::lock_guard<std::mutex> lock(besideMu);
    call = std::exchange(besideCall, nullptr);  // only the callback's first request may use it
  }
  // A different first request gives up the early answer for good, because the call was taken out
  // above.
  if (!call || request != besideBody) return std::nullopt;
  signal->WaitUntil(std::nullopt, [&] { return call->done() || ctx.Cancelled(); });
  if (!call->done()) return std::nullopt;
  const Result<Bytes>& answer = call->result();
  if (!answer && answer.error().IsCancelled()) return std::nullopt;  // discarded by the link
  // Server errors are passed on as well, so a migrate error in the early answer is followed like
  // any other.
  return answer;
}

Result<Bytes> TelegramClient::Impl::SendFollowingMoves(const Context& ctx, BytesView request,
                                                       bool takeUpdates) {
  // The early request was sent with updates suppressed, so its answer is of no use to a caller
  // that takes updates.
  std::optional<Result<Bytes>> beside =
      takeUpdates ? std::nullopt : TakeAnswerBeside(ctx, request);
  auto answer = beside ? std::move(*beside) : Send(*home, ctx, request, takeUpdates);
  if (answer || !answer.error().rpc) return answer;
  const RpcErrorInfo& rpc = *answer.error().rpc;
  // The argument is the number of the data centre to go to. PHONE_MIGRATE with 4 moves the home
  // link to DC 4, while FILE_MIGRATE with 4 leaves it in place and uses an auxiliary link.
  if (!EndsWith(rpc.type, "_MIGRATE") || !rpc.argument) return answer;
  int32_t dc = static_cast<int32_t>(*rpc.argument);
  if (rpc.type == "FILE_MIGRATE" || rpc.type == "STATS_MIGRATE") return SendOnAux(ctx, dc, request);

  QP_TRY(MoveHome(ctx, dc));
  // Sent again just once: a second migrate error goes back to the caller, which rules out endless
  // moves.
  return Send(*home, ctx, request, takeUpdates);
}

Status TelegramClient::Impl::MoveHome(const Context& ctx, int32_t dc) {
  std::lock_guard<std::mutex> lock(moveMu);
  // Checked under the lock: when two requests are told to move to the same place, the second finds
  // the move done and does not start another.
  if (home->dc() == dc) return Status::Ok();
  // The generation tells the connection after the move from the one before it. Without it, the
  // wait could be satisfied by the old connection.
  uint64_t generation = home->MoveTo(dc);
  Status ready = WaitReady(*home, generation, timings.migrate, &ctx);
  if (!ready) return MigrateError(*home, dc, std::move(ready).error());
  return Status::Ok();
}

Error TelegramClient::Impl::MigrateError(const mtproto::DcLink& link, int32_t dc,
                                         Error waited) const {
  // A bare "timed out" says little, so the link's last error takes its place, or a text with the
  // limit if there is none. Failures and cancellation keep their own error.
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
    // Held through connecting and authorizing, so parallel requests for a data centre share one
    // link and one import. It also makes first requests to different data centres wait for each
    // other.
    std::lock_guard<std::mutex> lock(auxMu);
    Aux& a = aux[dc];
    if (!a.link) {
      a.link = std::make_unique<mtproto::DcLink>(LinkOptionsFor(dc, false));
      a.link->Start();
    }
    link = a.link.get();
    // An auxiliary link never moves, so its only generation is 1. After a failed wait the link
    // stays in the map, and the next request waits on it again.
    Status ready = WaitReady(*link, 1, timings.migrate, &ctx);
    if (!ready) return MigrateError(*link, dc, std::move(ready).error());
    if (!a.authorized) {
      // A new data centre does not know the account yet. The home one issues an authorization for
      // it, and the id and bytes of that answer are presented over the new link.
      tl::Object exportReq("auth.exportAuthorization");
      exportReq.Set("dc_id", dc);
      auto exportBody = tl::Encode(exportReq);
      QP_TRY(exportBody, "export authorization");
      auto exported = Send(*home, ctx, *exportBody);
      QP_TRY(exported, "export authorization");
      auto decoded = tl::DecodeObject(*exported);
      QP_TRY(decoded, "export authorization");
      tl::Object importReq("auth.importAuthorization");
      importReq.Set("id", (*decoded)->Long("id"));
      importReq.Set("bytes", (*decoded)->Str("bytes"));
      auto importBody = tl::Encode(importReq);
      QP_TRY(importBody, "import authorization");
      auto imported = Send(*link, ctx, *importBody);
      QP_TRY(imported, "import authorization");
      // Set only after the import succeeded, so a failure in between is retried by the next
      // request.
      a.authorized = true;
    }
  }
  // Outside the lock, so that requests on a finished link can run side by side.
  return Send(*link, ctx, request);
}

void TelegramClient::Impl::StopAll() {
  *cancelled = true;
  // The flag and the signal come before auxMu, because SendOnAux may be waiting with that mutex
  // held. Its waits end on cancellation, which releases it.
  signal->Notify();
  {
    std::lock_guard<std::mutex> lock(auxMu);
    for (auto& [dc, a] : aux) {
      if (a.link) a.link->Stop();
    }
  }
  if (home) home->Stop();
  (void)WaitSaved();  // RunWith reads the outcome when saves are required
}

TelegramClient::TelegramClient(int64_t appId, std::string appHash, std::string sessionPath)
    : impl_(std::make_unique<Impl>(appId, std::move(appHash), std::move(sessionPath))) {}

// The links' callbacks hold plain pointers to Impl, so the links must be stopped before it is
// destroyed. This also works if the client never ran or has been stopped already.
TelegramClient::~TelegramClient() { impl_->StopAll(); }

void TelegramClient::SetReadyTimeout(std::optional<milliseconds> limit) {
  impl_->readyTimeout = limit;
}

void TelegramClient::SetTimings(const ClientTimings& timings) { impl_->timings = timings; }

void TelegramClient::RequireSaves() { impl_->requireSaves = true; }

void TelegramClient::OnRetry(RetryObserver observer) { impl_->onRetry = std::move(observer); }

Status TelegramClient::RunWith(const Callback& callback) {
  Impl& im = *impl_;
  if (im.ran) return Error("client already ran");
  // Set before anything can fail, so an attempt that fails to restore the session uses up the
  // client too.
  im.ran = true;

  auto state = Restore(im.store, kDefaultDc);
  QP_TRY(state);
  QP_TRY(im.LoadSeams());
  im.firstRequest = FirstRequest(DefaultInitSettings(im.appId));

  mtproto::LinkOptions options = im.LinkOptionsFor(state->dc, true);
  // Without a saved key the options carry none, and the link starts without one.
  if (state->HasKey()) {
    options.authKey = state->authKey;
    options.salt = state->salt;
  }
  im.home = std::make_unique<mtproto::DcLink>(std::move(options));
  if (im.beside) {
    // An encoding failure is left for the callback's Invoke to report.
    if (auto body = tl::Encode(*im.beside)) {
      im.besideBody = std::move(*body);
      // Queued before Start, so that the request is there when the connection sends its first one.
      im.besideCall = im.home->SubmitBesideFirst(WithoutUpdates(im.besideBody));
    }
  }
  im.home->Start();

  // The first connection has generation 1. There is no Context yet, so only readiness, failure or
  // the limit can end this wait.
  Status ready = im.WaitReady(*im.home, 1, im.readyTimeout, nullptr);
  if (!ready) {
    Error e = std::move(ready).error();
    if (e.IsTimeout()) {
      std::string text = "connect: Telegram could not be reached within " +
                         Seconds(*im.readyTimeout) + " seconds";
      if (auto last = im.home->lastError()) text += ": " + last->text;
      e = Error(text);
    }
    im.StopAll();
    return e;
  }
  // Done before the callback, so that no login begins with a key that could not be stored.
  if (im.requireSaves) {
    if (Status saved = im.WaitSaved(); !saved) {
      im.StopAll();
      return Wrap("save session", std::move(saved).error());
    }
  }

  Context ctx;
  ctx.cancelled_ = im.cancelled;
  Status result = callback(ctx);
  // Reported ahead of the callback's result: a permanent failure cancels the callback, whose own
  // error would then often be just "context canceled".
  std::optional<Error> failure = im.home->failure();
  im.StopAll();
  if (failure) return *failure;
  QP_TRY(result, "callback");
  // Covers saves made during the callback, for example after a move. StopAll has already waited
  // for them, so this only reads the outcome.
  if (im.requireSaves) QP_TRY(im.WaitSaved(), "save session");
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
  return impl_->MoveHome(ctx, dc);
}

// Returns on success, on cancellation and at the deadline alike, so the caller has to test its
// condition again. `done` is tested again on wake-ups, so what it reads must be changed before the
// signal.
void TelegramClient::Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& done) {
  impl_->signal->WaitUntil(deadline, [&] { return done() || ctx.Cancelled(); });
}

void TelegramClient::OnUpdate(UpdateObserver observer) { impl_->onUpdate = std::move(observer); }

// The common path of both Invoke variants. The request's own definition names the result type that
// the answer is decoded as, so an object that is not a function is refused before anything is
// sent.
Result<tl::Value> TelegramClient::InvokeRequest(const Context& ctx, const tl::Object& request,
                                                bool takeUpdates) {
  Impl& im = *impl_;
  if (!im.home) return Error("rpcDoRequest: the client is not running");
  const tl::Combinator* c = request.combinator();
  if (!c || !c->isFunction) {
    return Error("rpcDoRequest: " + std::string(request.Name()) + " is not a method");
  }
  auto body = tl::Encode(request);
  QP_TRY(body, "rpcDoRequest: encode");
  auto answer = im.SendFollowingMoves(ctx, *body, takeUpdates);
  QP_TRY(answer, "rpcDoRequest");
  auto value = tl::Decode(*answer, c->resultType);
  QP_TRY(value, "rpcDoRequest: decode answer");
  return std::move(*value);
}

// Only stored here; RunWith encodes and queues it. The callback's first Invoke gets the early
// answer only if its request encodes to the same bytes.
void TelegramClient::SendFirstBeside(const tl::Object& request) { impl_->beside = request; }

tl::Object TelegramClient::SelfRequest() {
  tl::Object request("users.getUsers");
  request.Set("id", tl::Vector{tl::Value(tl::Object("inputUserSelf"))});
  return request;
}

Result<tl::ObjectPtr> TelegramClient::FetchSelf(const Context& ctx) {
  auto answer = Invoke(ctx, SelfRequest());
  QP_TRY(answer);
  std::string printed = "[";
  if (const tl::Vector* users = answer->AsVector()) {
    for (const tl::Value& v : *users) {
      const tl::ObjectPtr* obj = v.AsObject();
      // The first full user is taken. Other values are collected for the error text, so an empty
      // list gives "users response count: []".
      if (obj && *obj && (*obj)->Name() == "user") return *obj;
      if (printed.size() > 1) printed += " ";
      printed += v.Dump();
    }
  }
  printed += "]";
  return Error("users response count: " + printed);
}

}  // namespace qp::telegram
