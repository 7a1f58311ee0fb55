// The connection loop of one data centre: choose its addresses, dial them all, create an
// authorization key when there is none, open a session with the connection's first request,
// then carry calls until the connection breaks, and start again after a back-off. Calls
// survive reconnections; each runs on its own thread beside the threads that wait for it.
// A kept link (LinkOptions::idleClose) serves its holders one after another and at once, and
// ends on its own once nobody holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"
#include "mtproto/call.h"
#include "mtproto/engine.h"
#include "mtproto/key_exchange.h"
#include "mtproto/net.h"

namespace qp::mtproto {

// What a ready session runs on.
struct LinkState {
  int32_t dc = 0;
  Bytes authKey;  // 256 bytes
  int64_t salt = 0;
};

struct LinkOptions {
  int32_t dc = 0;
  Bytes authKey;  // empty: create one on the first connection
  // False: the link never creates a key. A data centre that answers with -404 (it does not
  // know the key) ends the loop for good with kLoggedOut, as does a link without a key. A
  // transport error is neither encrypted nor authenticated (anyone on the path can send one),
  // so only a login, where a person is there to finish it, may replace a key because of it.
  bool mayCreateKey = true;
  int64_t salt = 0;
  std::vector<crypto::RsaPublicKey> serverKeys;
  // The addresses to dial for a data centre, in order of preference.
  std::function<std::vector<Endpoint>(int32_t dc)> addresses;
  // When set, every connection goes through this proxy and none is made directly.
  std::shared_ptr<const proxy::Settings> proxy;
  // The body of every connection's first request.
  Bytes initRequest;
  // On the link thread, once the server announced the session and answered the first
  // request. An error fails the attempt.
  std::function<Status(const LinkState& state, BytesView answer)> onReady;
  Timings timings;
  std::chrono::milliseconds connectLimit{35000};  // dialing plus key exchange
  std::chrono::milliseconds floodLimit{30000};    // FLOOD_WAIT back-off on the first request
  std::shared_ptr<Signal> signal;
  // On the link thread when the loop ends for good.
  std::function<void()> onFailure;
  // On the link thread after an attempt failed (or a ready connection broke), with the reason
  // and the back-off before the next attempt.
  std::function<void(const Error& reason, Clock::duration wait)> onRetry;
  // Set: the link is kept between holders (Hold, Release). While nobody holds it, it does not
  // connect again after its connection ended (closed, broken, failed), and once nobody has
  // held it for this long it closes its connection; either way its loop ends, its thread
  // returns and Hold fails from then on. Unset: the link serves until Stop.
  std::optional<Clock::duration> idleClose;
  // On the link thread, once the session became ready, whenever the server moved it to
  // another salt (bad_server_salt, new_session_created): the state with the new salt.
  std::function<void(const LinkState& state)> onSaltChange;
  // On the link thread with each update the server pushes (see Engine::SetUpdateHandler).
  // The server pushes them only to sessions that sent a request without invokeWithoutUpdates.
  std::function<void(BytesView body)> onUpdate;
};

class DcLink {
 public:
  explicit DcLink(LinkOptions options);
  ~DcLink();
  DcLink(const DcLink&) = delete;
  DcLink& operator=(const DcLink&) = delete;

  void Start();
  // Ends the loop, closes the connection and fails the calls still open.
  void Stop();

  // Queues a request body; it goes out once the link is ready. The call's resend slots
  // count from now.
  // The call submitted first before Start goes out earlier: in the same packet as the first
  // session's first request (a container: first request, then the call), its slots counting
  // from then. Its answer is taken when that first request was answered on its first send,
  // the session became ready on it and the answer arrived on the session before the call had
  // to be sent again. When the first request used up its sends without any answer (the packet
  // that carried both was never acknowledged), the call fails with that retry-limit error, as
  // a call of its own would have. Otherwise (the first request refused or repeated, a salt or
  // msg_id correction, a broken connection, no answer within one resend slot) the link drops
  // that send and queues the call again, as if submitted then: it goes out on its own once
  // the link is ready. So a caller may submit before Start and wait for the answer as usual.
  CallPtr Submit(Bytes body);

  // Kept links (idleClose set): takes the link for one holder, before or after Start; false
  // once its loop has ended or is ending (closed, or failed for good): build a new one then.
  // Every successful Hold is matched by one Release.
  bool Hold();
  void Release();

  int32_t dc() const;
  // Makes `dc` the link's data centre: forgets the key and salt and connects there at once.
  // Returns the generation to wait for.
  uint64_t MoveTo(int32_t dc);
  uint64_t generation() const { return generation_.load(); }
  // Ready for the generation given (or a later one).
  bool ReadyFor(uint64_t generation) const;
  // The error that ended the loop for good, if any.
  std::optional<Error> failure() const;
  // The error of the last failed attempt, if any.
  std::optional<Error> lastError() const;

 private:
  // How one attempt ended; what its error means is ClassifyError's to say.
  struct Outcome {
    std::optional<Error> error;
    bool immediate = false;   // start again without a back-off (moved or stopping)
    bool wasReady = false;

    Outcome() = default;
    Outcome(Error e) : error(std::move(e)) {}  // NOLINT implicit: lets QP_TRY return an Error
    static Outcome Restart() {
      Outcome o;
      o.immediate = true;
      return o;
    }
  };
  struct SessionRun;  // link.cpp: one session's first-request stage and engine

  void Run();
  Outcome Attempt();
  // Creates a key on the connection before the deadline; an Outcome when that failed.
  std::optional<Outcome> Exchange(PacketConn& conn, int32_t dc, uint64_t gen, TimePoint deadline);
  Result<NewAuthKey> RunKeyExchange(PacketConn& conn, int32_t dc, uint64_t gen, TimePoint deadline);

  // One encrypted session on `conn` under the current key, until it ends; open calls are
  // moved back to waiting_ for the next connection.
  Outcome RunSession(PacketConn& conn, uint64_t gen);
  // Runs the session until it fails (the error ends the attempt) or is cancelled (Ok, with
  // s.outcome.immediate set).
  Status SessionLoop(PacketConn& conn, SessionRun& s, uint64_t gen);
  // Sends the connection's first request as a new call (s.initCall); the first time, with the
  // call submitted before Start beside it.
  void SendInitRequest(SessionRun& s, TimePoint now);
  // Completes the call sent beside the first request with its answer when that may be used,
  // or queues it again once it may not; see Submit.
  void SettleBeside(SessionRun& s, TimePoint now);
  // Drops the send beside the first request and puts its call back in the queue as new.
  void RequeueBeside(SessionRun& s, TimePoint now);
  // Before ready: takes the first request's answer, resends it after a FLOOD_WAIT back-off,
  // marks the link ready once the session is announced. An error ends the attempt.
  Status FirstRequestStage(SessionRun& s, TimePoint now, uint64_t gen);
  Status OnInitAnswered(SessionRun& s, TimePoint now);
  // Calls opts_.onReady; on success publishes the salt and the ready generation.
  Status BecomeReady(SessionRun& s, uint64_t gen);
  // After ready: sends the calls in waiting_ (counting a resend slot for those already sent).
  void SendWaiting(SessionRun& s, TimePoint now);
  // One turn of I/O: engine housekeeping, writing, one poll, flushing and reading. An error
  // means the connection is finished.
  Status Pump(PacketConn& conn, SessionRun& s, TimePoint now);
  TimePoint WakeTime(const SessionRun& s) const;
  // Feeds the packets that arrived to the engine; a transport error ends the session.
  Status ReadPackets(PacketConn& conn, SessionRun& s);
  void EndSession(SessionRun& s, uint64_t gen);

  bool Cancelled(uint64_t gen) const;
  // Kept links: ends the link when nobody holds it (and, with `idleOnly`, nobody has held it
  // for idleClose); true when it did, or had before.
  bool CloseIfUnheld(bool idleOnly);
  // When an unheld kept link closes for idleness, if nobody takes it before.
  std::optional<TimePoint> IdleDeadline() const;
  // After ready: tells onSaltChange about a salt the server moved the session to.
  void NoticeSalt(SessionRun& s);
  void TakeSubmitted();
  void TickWaiting(TimePoint now);
  void FailAll(const Error& error);
  // Sleeps for `d` while ticking waiting calls; false when interrupted.
  bool Sleep(Clock::duration d, uint64_t gen);

  LinkOptions opts_;
  Waker waker_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> readyGeneration_{0};

  mutable std::mutex mu_;
  int32_t dc_;
  Bytes authKey_;
  int64_t salt_;
  std::optional<int64_t> timeOffset_;
  std::deque<CallPtr> submitted_;
  std::optional<Error> failure_;
  std::optional<Error> lastError_;
  int holders_ = 0;
  TimePoint idleSince_{};
  bool closed_ = false;  // a kept link whose loop ended because nobody held it

  // Link thread only (set before Start).
  std::vector<CallPtr> waiting_;
  CallPtr besideFirst_;  // the call submitted first before Start, until a session sends it
};

}  // namespace qp::mtproto
