#include "telegram/connection/home_connection.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "telegram/connection/dc_options.h"
#include "telegram/connection/first_request.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

using std::chrono::milliseconds;

constexpr int32_t kDefaultDc = 2;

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
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = parsed.find(pem); it != parsed.end()) return it->second;
  auto keys = crypto::ParseRsaPublicKeysPem(pem);
  if (!keys) return keys;
  if (parsed.size() >= 8) parsed.clear();
  parsed.emplace(pem, *keys);
  return keys;
}

// Decodes the first request's answer and checks that it comes from `dc`.
Result<ConfigRecord> ReadConfig(BytesView answer, int32_t dc) {
  auto v = tl::Decode(answer, "Config");
  QP_TRY(v, "decode config");
  const tl::ObjectPtr* obj = v->AsObject();
  if (!obj || !*obj || (*obj)->Name() != tl::names::kConfig) return Error("decode config: not a config");
  ConfigRecord config = ConfigFromTl(**obj);
  if (config.thisDc != dc) {
    return Error("config of DC " + std::to_string(config.thisDc) + " received from DC " +
                 std::to_string(dc));
  }
  return config;
}

SessionState StateOf(const mtproto::LinkState& link, int32_t dc) {
  SessionState session;
  session.dc = dc;
  session.authKey = link.authKey;
  session.authKeyId = crypto::AuthKeyIdBytes(link.authKey);
  session.salt = link.salt;
  return session;
}

}  // namespace

HomeConnection::HomeConnection(std::string sessionPath, const ClientTimings& timings)
    : store_(std::move(sessionPath)), timings_(timings) {}

HomeConnection::~HomeConnection() {
  if (link_) link_->Stop();
  (void)WaitSaved();
}

Status HomeConnection::Open(const Setup& setup) {
  start_ = setup.start;
  proxy_ = setup.proxy;
  auto state = Restore(store_, kDefaultDc, setup.start);
  QP_TRY(state);
  {
    std::lock_guard<std::mutex> lock(fileMu_);
    file_ = store_.Identity();
  }
  QP_TRY(LoadSeams());
  firstRequest_ = FirstRequest(DefaultInitSettings(setup.appId));

  mtproto::LinkOptions options = LinkOptionsFor(state->dc, true, setup);
  // Only a login makes keys: a tool call's key is the logged-in one or none.
  options.mayCreateKey = setup.start != SessionStart::kExisting;
  if (state->HasKey()) {
    options.authKey = state->authKey;
    options.salt = state->salt;
  }
  link_ = std::make_unique<mtproto::DcLink>(std::move(options));
  if (setup.idleClose) link_->Hold();
  return Status::Ok();
}

Status HomeConnection::LoadSeams() {
  dcOptions_ = BuiltinDcOptions();
  auto keys = ParseKeysCached(std::string(BuiltinServerKeysPem()));
  QP_TRY(keys, "built-in server keys");
  serverKeys_ = std::move(*keys);
#ifdef QUILLPOST_TEST_SEAMS
  if (const char* dcs = std::getenv("QUILLPOST_TEST_DCS"); dcs && *dcs) {
    auto list = ParseDcList(dcs);
    QP_TRY(list, "QUILLPOST_TEST_DCS");
    dcOptions_ = std::move(*list);
  }
  if (const char* path = std::getenv("QUILLPOST_TEST_SERVER_KEYS"); path && *path) {
    auto pem = ReadFile(path);
    QP_TRY(pem, "QUILLPOST_TEST_SERVER_KEYS");
    auto parsed = ParseKeysCached(*pem);
    QP_TRY(parsed, "QUILLPOST_TEST_SERVER_KEYS");
    serverKeys_ = std::move(*parsed);
  }
#endif
  return Status::Ok();
}

mtproto::LinkOptions HomeConnection::LinkOptionsFor(int32_t dc, bool isHome, const Setup& setup) {
  mtproto::LinkOptions o;
  o.dc = dc;
  o.serverKeys = serverKeys_;
  o.addresses = [this](int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return ChooseAddresses(dcOptions_, id);
  };
  o.proxy = proxy_;  // the other data centres' links too, whatever setup they are given
  o.initRequest = firstRequest_;
  if (isHome) {
    o.onReady = [this](const mtproto::LinkState& state, BytesView answer) {
      return OnHomeReady(state, answer);
    };
  } else {
    o.onReady = [](const mtproto::LinkState& state, BytesView answer) -> Status {
      QP_TRY(ReadConfig(answer, state.dc));
      return Status::Ok();
    };
  }
  o.timings.resend = timings_.resend;
  o.timings.maxAttempts = timings_.maxAttempts;
  o.timings.ping = timings_.ping;
  o.connectLimit = timings_.connect;
  o.floodLimit = timings_.flood;
  o.signal = signal_;
  if (!isHome) return o;
  if (setup.onRetry) {
    o.onRetry = [observer = setup.onRetry](const Error& reason, mtproto::Clock::duration wait) {
      observer(reason, std::chrono::duration_cast<milliseconds>(wait));
    };
  }
  if (setup.onUpdate) {
    o.onUpdate = [observer = setup.onUpdate, signal = signal_](BytesView body) {
      if (auto updates = tl::Decode(body, "Updates")) observer(*updates);
      signal->Notify();
    };
  }
  // The runs on it end with the home connection's permanent failure; their callbacks are
  // cancelled.
  o.onFailure = [failed = failed_, signal = signal_] {
    *failed = true;
    signal->Notify();
  };
  if (setup.idleClose) {
    o.idleClose = *setup.idleClose;
    if (setup.ping) o.timings.ping = *setup.ping;
    o.onSaltChange = [this](const mtproto::LinkState& state) { OnSaltChange(state); };
  }
  return o;
}

Status HomeConnection::OnHomeReady(const mtproto::LinkState& state, BytesView answer) {
  auto config = ReadConfig(answer, state.dc);
  QP_TRY(config);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (config->dcOptions && !config->dcOptions->empty()) dcOptions_ = *config->dcOptions;
    config_ = *config;
  }
  SessionState session = StateOf(state, config->thisDc);
  {
    std::lock_guard<std::mutex> lock(saveMu_);
    newest_.emplace(session, *config);
  }
  // A login writes the file only once it is done: one that stops half way (a wrong code, an
  // interruption) leaves the file as it was, never a key that is not logged in.
  if (start_ == SessionStart::kExisting) SaveInBackground(std::move(session), std::move(*config));
  return Status::Ok();
}

void HomeConnection::OnSaltChange(const mtproto::LinkState& state) {
  std::optional<ConfigRecord> config;
  {
    std::lock_guard<std::mutex> lock(mu_);
    config = config_;
  }
  if (config) SaveInBackground(StateOf(state, config->thisDc), std::move(*config));
}

void HomeConnection::SaveInBackground(SessionState state, ConfigRecord config) {
  std::lock_guard<std::mutex> lock(saveMu_);
  if (pendingSave_.valid()) lastSave_ = pendingSave_.get();
  pendingSave_ = std::async(std::launch::async, [this, state = std::move(state),
                                                 config = std::move(config)] {
    Status saved = Save(store_, state, config);  // a failed save leaves the old file
    if (saved) {
      std::lock_guard<std::mutex> lock(fileMu_);
      file_ = store_.Identity();
    }
    return saved;
  });
}

bool HomeConnection::SessionFileUnchanged() {
  (void)WaitSaved();
  std::optional<FileIdentity> now = store_.Identity();
  std::lock_guard<std::mutex> lock(fileMu_);
  return now && now == file_;
}

Status HomeConnection::FinishSaves(bool requireSaves) {
  std::optional<std::pair<SessionState, ConfigRecord>> last;
  {
    std::lock_guard<std::mutex> lock(saveMu_);
    last = newest_;
  }
  if (start_ != SessionStart::kExisting && last) {
    QP_TRY(Save(store_, last->first, last->second));
    std::lock_guard<std::mutex> lock(fileMu_);
    file_ = store_.Identity();
  }
  QP_TRY(WaitSaved());
  if (!requireSaves || !last) return Status::Ok();
  // Every save compares before it writes, so only a run that read the file after this one
  // wrote it can have replaced it; the login reports success only for a key that is kept.
  auto onDisk = KeyIdOnDisk(store_.path());
  QP_TRY(onDisk);
  if (*onDisk != last->first.authKeyId) return Error("another run replaced the session file");
  return Status::Ok();
}

Status HomeConnection::WaitSaved() {
  std::lock_guard<std::mutex> lock(saveMu_);
  if (pendingSave_.valid()) lastSave_ = pendingSave_.get();
  return lastSave_;
}

}  // namespace qp::telegram
