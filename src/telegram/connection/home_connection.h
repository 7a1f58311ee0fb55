// The connection to the home data centre and what it needs beside the link: the session file
// it started from and saves to, the server keys, the data-centre list the server last sent,
// and the signal its callers wait on. A run of a TelegramClient opens one of its own and stops
// it when the run ends; with a ConnectionKeeper, runs take one that is kept open between them.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"
#include "mtproto/link.h"
#include "proxy/settings.h"
#include "telegram/connection/session_file.h"
#include "telegram/connection/settings.h"

namespace qp::telegram {

class HomeConnection {
 public:
  HomeConnection(std::string sessionPath, const ClientTimings& timings);
  // Stops the link and waits for the save under way.
  ~HomeConnection();
  HomeConnection(const HomeConnection&) = delete;
  HomeConnection& operator=(const HomeConnection&) = delete;

  // How the link is built (Open).
  struct Setup {
    int64_t appId = 0;
    // How the run starts from the session file; a login (kMayCreate, kFresh) saves nothing
    // until FinishSaves.
    SessionStart start = SessionStart::kExisting;
    // Kept between runs: mtproto::LinkOptions::idleClose, the keep-alive ping interval, and
    // saves of a salt the server moves the kept session to.
    std::optional<std::chrono::milliseconds> idleClose;
    std::optional<std::chrono::milliseconds> ping;
    RetryObserver onRetry;
    UpdateObserver onUpdate;
    // When set, every link of the connection (the home data centre and the others) goes
    // through this proxy and none is made directly.
    std::shared_ptr<const proxy::Settings> proxy;
  };
  // Restores the session state from the session file (its errors come back as they are),
  // loads the data-centre list and server keys, and builds the link to the home data centre,
  // not started. A kept connection's link is held once, for the run that opens it.
  Status Open(const Setup& setup);

  mtproto::DcLink& link() { return *link_; }
  const std::shared_ptr<mtproto::Signal>& signal() const { return signal_; }
  // Set once the home link failed for good; the callbacks running on it are cancelled.
  const std::shared_ptr<std::atomic<bool>>& failed() const { return failed_; }
  const ClientTimings& timings() const { return timings_; }

  // A request on this connection met an error that ends it (401 and its kind): a kept
  // connection is not used again.
  void MarkUnusable() { unusable_ = true; }
  bool unusable() const { return unusable_.load(); }

  // The link options of the home data centre or of another one (which serves file and
  // statistics requests of the home one).
  mtproto::LinkOptions LinkOptionsFor(int32_t dc, bool isHome, const Setup& setup);

  // Waits for the save under way, if any; returns the outcome of the last save.
  Status WaitSaved();
  // For a login, which saves only at its end: whether that save could take the file's lock
  // now (SessionFileStore::CheckWritable).
  Status CheckSavable() const { return store_.CheckWritable(); }
  // After a successful callback: the one save of a login, the wait for the last save, and,
  // when saves are required, the check that the file holds this connection's key ("another run
  // replaced the session file").
  Status FinishSaves(bool requireSaves);
  // Whether the session file is still the one this connection restored or last saved itself
  // (another process, such as a new login, may have replaced it). Waits for the save under way.
  bool SessionFileUnchanged();

  // Held while a request moves the home link to another data centre: one move at a time.
  std::mutex& moveMutex() { return moveMu_; }

 private:
  Status LoadSeams();
  Status OnHomeReady(const mtproto::LinkState& state, BytesView answer);
  void OnSaltChange(const mtproto::LinkState& state);
  void SaveInBackground(SessionState state, ConfigRecord config);

  SessionFileStore store_;
  ClientTimings timings_;
  std::vector<crypto::RsaPublicKey> serverKeys_;
  std::shared_ptr<const proxy::Settings> proxy_;  // from Setup, for the links of every DC
  Bytes firstRequest_;
  std::shared_ptr<mtproto::Signal> signal_ = std::make_shared<mtproto::Signal>();
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> unusable_{false};

  std::mutex mu_;  // dcOptions_, config_
  std::vector<DcOptionRecord> dcOptions_;
  std::optional<ConfigRecord> config_;  // the home data centre's last configuration

  // The session file is written beside the callbacks (its flush to disk can take longer than
  // a request); saves stay in order and the connection ends only once the last one is done.
  std::mutex saveMu_;
  SessionStart start_ = SessionStart::kExisting;
  // The state of the newest session, saved (or, with kFresh, kept for the one save at the end).
  std::optional<std::pair<SessionState, ConfigRecord>> newest_;
  std::future<Status> pendingSave_;
  Status lastSave_;  // the outcome of the last save that finished
  std::mutex fileMu_;
  std::optional<FileIdentity> file_;  // the session file as restored or last saved here

  std::mutex moveMu_;
  std::unique_ptr<mtproto::DcLink> link_;
};

}  // namespace qp::telegram
