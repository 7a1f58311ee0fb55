#include "mtproto/link.h"

#include <algorithm>

#include "mtproto/backoff.h"
#include "mtproto/key_exchange.h"
#include "mtproto/rpc_error.h"
#include "wire/endian.h"
#include "wire/envelope.h"
#include "wire/transport_error.h"

namespace qp::mtproto {

using wire::ReadLong;
namespace {

int64_t RandomLong() {
  Bytes b = crypto::RandomBytes(8);
  return ReadLong(b.data());
}

Error LoggedOut() {
  return Error(ErrorKind::kLoggedOut, "Telegram does not know this session's key: run quillpost auth");
}

}  // namespace

DcLink::DcLink(LinkOptions options)
    : opts_(std::move(options)),
      dc_(opts_.dc),
      authKey_(opts_.authKey),
      salt_(opts_.salt),
      idleSince_(Clock::now()) {}

DcLink::~DcLink() { Stop(); }

void DcLink::Start() {
  {
    // The call submitted first goes out beside the first request; its slots start then.
    std::lock_guard<std::mutex> lock(mu_);
    if (!submitted_.empty()) {
      besideFirst_ = std::move(submitted_.front());
      submitted_.pop_front();
    }
  }
  thread_ = std::thread([this] { Run(); });
}

void DcLink::Stop() {
  stopping_ = true;
  waker_.Wake();
  if (thread_.joinable()) thread_.join();
  FailAll(Error("connection closed"));
}

CallPtr DcLink::Submit(Bytes body) {
  auto call = std::make_shared<Call>(std::move(body), opts_.signal);
  FirstAttempt(*call, Clock::now());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_) {
      call->Complete(*failure_);
      return call;
    }
    if (stopping_ || closed_) {
      call->Complete(Error("connection closed"));
      return call;
    }
    submitted_.push_back(call);
  }
  waker_.Wake();
  return call;
}

bool DcLink::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || failure_ || stopping_) return false;
  ++holders_;
  return true;
}

void DcLink::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (holders_ > 0 && --holders_ == 0) idleSince_ = Clock::now();
  }
  waker_.Wake();  // the loop may close now, or later than it planned
}

bool DcLink::CloseIfUnheld(bool idleOnly) {
  if (!opts_.idleClose) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return true;
  if (holders_ > 0) return false;
  if (idleOnly && Clock::now() < idleSince_ + *opts_.idleClose) return false;
  closed_ = true;
  return true;
}

std::optional<TimePoint> DcLink::IdleDeadline() const {
  if (!opts_.idleClose) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (holders_ > 0) return std::nullopt;
  return idleSince_ + *opts_.idleClose;
}

int32_t DcLink::dc() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dc_;
}

uint64_t DcLink::MoveTo(int32_t dc) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dc_ = dc;
    authKey_.clear();
    salt_ = 0;
    timeOffset_.reset();
    readyGeneration_ = 0;
    gen = ++generation_;
  }
  waker_.Wake();
  return gen;
}

bool DcLink::ReadyFor(uint64_t generation) const { return readyGeneration_.load() >= generation; }

std::optional<Error> DcLink::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

std::optional<Error> DcLink::lastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

bool DcLink::Cancelled(uint64_t gen) const { return stopping_ || generation_.load() != gen; }

void DcLink::TakeSubmitted() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!submitted_.empty()) {
    waiting_.push_back(std::move(submitted_.front()));
    submitted_.pop_front();
  }
}

void DcLink::TickWaiting(TimePoint now) {
  TakeSubmitted();
  for (const CallPtr& call : waiting_) {
    if (!call->done() && now >= call->delivery.slotStart + opts_.timings.resend) {
      NextAttempt(*call, now, opts_.timings);
    }
  }
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                [](const CallPtr& c) { return c->done(); }),
                 waiting_.end());
}

void DcLink::FailAll(const Error& error) {
  TakeSubmitted();
  if (besideFirst_) std::exchange(besideFirst_, nullptr)->Complete(error);
  for (const CallPtr& call : waiting_) call->Complete(error);
  waiting_.clear();
}

bool DcLink::Sleep(Clock::duration d, uint64_t gen) {
  TimePoint until = Clock::now() + d;
  while (true) {
    if (Cancelled(gen) || CloseIfUnheld(false)) return false;
    TimePoint now = Clock::now();
    TickWaiting(now);
    if (now >= until) return true;
    TimePoint wake = until;
    for (const CallPtr& call : waiting_) {
      wake = std::min(wake, call->delivery.slotStart + opts_.timings.resend);
    }
    os::PollItem item{waker_.handle(), os::kReadable, 0};
    int err = 0;
    if (os::Poll({&item, 1}, PollTimeout(wake), &err) > 0) waker_.Drain();
  }
}

void DcLink::Run() {
  Backoff backoff = Backoff::Reconnect();
  while (!stopping_) {
    if (CloseIfUnheld(false)) {
      // Calls a holder gave up on before it released the link.
      FailAll(Error("connection closed"));
      if (opts_.signal) opts_.signal->Notify();
      return;
    }
    uint64_t gen = generation_.load();
    Outcome o = Attempt();
    if (stopping_) break;
    if (o.error && ClassifyError(*o.error) == ErrorClass::kPermanent) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        failure_ = *o.error;
      }
      FailAll(*o.error);
      if (opts_.onFailure) opts_.onFailure();
      if (opts_.signal) opts_.signal->Notify();
      return;
    }
    if (o.error) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lastError_ = *o.error;
      }
      // The calls still open wait for the next connection because of this error.
      TakeSubmitted();
      for (const CallPtr& call : waiting_) call->delivery.lastCause = *o.error;
    }
    if (opts_.signal) opts_.signal->Notify();
    if (o.wasReady) backoff.Reset();
    if (o.immediate || Cancelled(gen) || CloseIfUnheld(false)) continue;
    Clock::duration wait = backoff.Next();
    if (o.error && opts_.onRetry) opts_.onRetry(*o.error, wait);
    Sleep(wait, gen);
  }
}

DcLink::Outcome DcLink::Attempt() {
  uint64_t gen = generation_.load();
  int32_t dc;
  bool haveKey;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dc = dc_;
    haveKey = !authKey_.empty();
  }
  if (!haveKey && !opts_.mayCreateKey) return Outcome{LoggedOut()};
  TickWaiting(Clock::now());
  std::vector<Endpoint> endpoints = opts_.addresses ? opts_.addresses(dc) : std::vector<Endpoint>{};
  if (endpoints.empty()) return Outcome{Error("no addresses for DC " + std::to_string(dc))};

  TimePoint deadline = Clock::now() + opts_.connectLimit;
  Interrupted interrupted = [&] { return Cancelled(gen); };
  auto conn = opts_.proxy ? PacketConn::DialVia(*opts_.proxy, dc, endpoints, deadline, waker_, interrupted)
                          : PacketConn::Dial(endpoints, deadline, waker_, interrupted);
  if (Cancelled(gen)) return Outcome::Restart();
  QP_TRY(conn);

  if (!haveKey) {
    if (auto failed = Exchange(**conn, dc, gen, deadline)) return *failed;
  }
  for (int renewed = 0;; ++renewed) {
    Outcome o = RunSession(**conn, gen);
    if (!o.error || ClassifyError(*o.error) != ErrorClass::kUnknownKey) return o;
    if (!opts_.mayCreateKey) return Outcome{LoggedOut()};
    // The data centre does not know our key: create a new one, on the same connection the
    // first time; a server that forgets keys again waits for the back-off.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (generation_.load() == gen) {
        authKey_.clear();
        salt_ = 0;
      }
    }
    if (renewed > 0) {
      o.error->text += ": unknown authorization key";
      return Outcome{std::move(*o.error)};
    }
    if (auto failed = Exchange(**conn, dc, gen, Clock::now() + opts_.connectLimit)) return *failed;
  }
}

std::optional<DcLink::Outcome> DcLink::Exchange(PacketConn& conn, int32_t dc, uint64_t gen,
                                                TimePoint deadline) {
  auto result = RunKeyExchange(conn, dc, gen, deadline);
  if (Cancelled(gen)) return Outcome::Restart();
  if (!result) return Outcome{result.error()};
  std::lock_guard<std::mutex> lock(mu_);
  if (generation_.load() != gen) return Outcome::Restart();  // moved meanwhile
  authKey_ = result->authKey;
  salt_ = result->salt;
  timeOffset_ = result->timeOffsetNanos;
  return std::nullopt;
}

Result<NewAuthKey> DcLink::RunKeyExchange(PacketConn& conn, int32_t dc, uint64_t gen,
                                          TimePoint deadline) {
  Interrupted interrupted = [&] { return Cancelled(gen); };
  KeyExchange kx(opts_.serverKeys, dc);
  Bytes request = kx.Start();
  int64_t lastId = 0;
  while (true) {
    int64_t msgId = std::max(MsgIdForTime(SystemUnixNanos()), lastId + 4);
    lastId = msgId;
    QP_TRY(conn.Send(wire::EncodePlainMessage(msgId, request)), "key exchange");
    QP_TRY(conn.WriteAll(deadline, waker_, interrupted), "key exchange");
    kx.PrepareKey();
    auto packet = conn.ReadPacket(deadline, waker_, interrupted);
    QP_TRY(packet, "key exchange");
    if (auto code = wire::DecodeTransportError(*packet)) {
      return Wrap("key exchange", wire::TransportError(*code));
    }
    auto plain = wire::DecodePlainMessage(*packet);
    QP_TRY(plain, "key exchange");
    auto next = kx.Handle(plain->body);
    QP_TRY(next);
    if (kx.done()) return kx.result();
    request = std::move(*next);
  }
}

// The state of one session on one connection, from its first request to its end.
struct DcLink::SessionRun {
  SessionRun(Session session, const Timings& timings, TimePoint start, const LinkState& s)
      : engine(std::move(session), timings, start), state(s) {}

  Engine engine;
  LinkState state;
  TimePoint stageLimit{};                  // the first request must lead to ready by then
  CallPtr initCall;                        // the first request in flight; null between sends
  Backoff flood = Backoff::FloodWait();
  std::optional<TimePoint> floodStart;
  TimePoint floodResendAt = TimePoint::max();  // max: no resend scheduled
  std::optional<Bytes> answer;             // the first request's answer
  bool ready = false;
  int initSends = 0;                       // first requests sent (FLOOD_WAIT sends it again)
  // The call submitted before Start (null once settled) and the copy of it that went out
  // beside the first request, so that an answer that may not be used never reaches the call;
  // see SettleBeside.
  CallPtr besideCall;
  CallPtr besideCopy;
  bool besideUsable = true;                // false once its answer may not be used
  Outcome outcome;
};

DcLink::Outcome DcLink::RunSession(PacketConn& conn, uint64_t gen) {
  LinkState state;
  std::optional<int64_t> offset;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state = LinkState{dc_, authKey_, salt_};
    offset = timeOffset_;
  }
  Session session(state.authKey, state.salt, RandomLong());
  if (offset) session.SetTimeOffset(*offset);
  TimePoint start = Clock::now();
  SessionRun s(std::move(session), opts_.timings, start, state);
  if (opts_.onUpdate) s.engine.SetUpdateHandler(opts_.onUpdate);
  s.stageLimit = start + opts_.connectLimit + opts_.floodLimit;
  s.besideCall = std::exchange(besideFirst_, nullptr);
  SendInitRequest(s, start);

  Status end = SessionLoop(conn, s, gen);
  if (!end) s.outcome.error = end.error();
  EndSession(s, gen);
  return s.outcome;
}

Status DcLink::SessionLoop(PacketConn& conn, SessionRun& s, uint64_t gen) {
  while (true) {
    if (Cancelled(gen)) {
      s.outcome.immediate = true;
      return Status::Ok();
    }
    // A kept link closes at once when nobody waits for it to become ready, and once ready
    // when nobody has held it for its idle time.
    if (CloseIfUnheld(s.ready)) {
      s.outcome.immediate = true;
      return Status::Ok();
    }
    TimePoint now = Clock::now();
    TakeSubmitted();
    if (!s.ready) QP_TRY(FirstRequestStage(s, now, gen));
    if (s.besideCall) SettleBeside(s, now);
    if (s.ready) {
      SendWaiting(s, now);
    } else {
      TickWaiting(now);
    }
    QP_TRY(Pump(conn, s, now));
    if (s.ready) NoticeSalt(s);
  }
}

void DcLink::NoticeSalt(SessionRun& s) {
  if (!opts_.onSaltChange) return;
  int64_t salt = s.engine.session().salt();
  if (salt == s.state.salt) return;
  s.state.salt = salt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    salt_ = salt;
  }
  opts_.onSaltChange(s.state);
}

void DcLink::SendInitRequest(SessionRun& s, TimePoint now) {
  s.initCall = std::make_shared<Call>(opts_.initRequest, nullptr);
  FirstAttempt(*s.initCall, now);
  if (++s.initSends == 1 && s.besideCall) {
    s.besideCopy = std::make_shared<Call>(s.besideCall->body(), nullptr);
    FirstAttempt(*s.besideCopy, now);
    s.engine.SendTogether({s.initCall, s.besideCopy}, now);
    return;
  }
  s.engine.Send(s.initCall, now);
}

void DcLink::SettleBeside(SessionRun& s, TimePoint now) {
  if (!s.besideCopy) return;  // not sent yet
  // Usable only when neither request went out twice and the first answer was a success.
  if (s.besideCopy->delivery.attempts > 1 || s.initSends > 1) s.besideUsable = false;
  if (s.initCall && s.initCall->delivery.attempts > 1) s.besideUsable = false;
  if (!s.besideUsable) {
    // The copy is not sent again. Before ready the call waits for how the session ends (see
    // EndSession); once ready it goes out as a call of its own.
    if (!s.besideCopy->done()) s.besideCopy->Complete(Error(ErrorKind::kCancelled, "answer beside the first request discarded"));
    if (s.ready) RequeueBeside(s, now);
    return;
  }
  if (!s.ready) return;
  if (s.besideCopy->done()) {
    s.besideCall->Complete(s.besideCopy->result());
    s.besideCall.reset();
    return;
  }
  // Not answered within its first resend slot: it goes out as a call of its own.
  const Call::Delivery& d = s.besideCopy->delivery;
  if (!d.acked && now >= d.slotStart + opts_.timings.resend) RequeueBeside(s, now);
}

void DcLink::RequeueBeside(SessionRun& s, TimePoint now) {
  // The engine drops a call that is done, and with it any late answer to the copy.
  if (s.besideCopy) s.besideCopy->Complete(Error(ErrorKind::kCancelled, "answer beside the first request discarded"));
  if (!s.besideCall) return;
  FirstAttempt(*s.besideCall, now);
  waiting_.insert(waiting_.begin(), std::move(s.besideCall));
  s.besideCall.reset();
}

Status DcLink::FirstRequestStage(SessionRun& s, TimePoint now, uint64_t gen) {
  if (s.initCall && s.initCall->done()) {
    QP_TRY(OnInitAnswered(s, now));
    s.initCall.reset();
  }
  if (now >= s.floodResendAt) {
    s.floodResendAt = TimePoint::max();
    SendInitRequest(s, now);
  }
  if (s.answer && s.engine.sessionAnnounced()) return BecomeReady(s, gen);
  if (now >= s.stageLimit) return Error("no answer to the connection's first request");
  return Status::Ok();
}

Status DcLink::OnInitAnswered(SessionRun& s, TimePoint now) {
  const Result<Bytes>& r = s.initCall->result();
  if (!r || s.initCall->delivery.attempts > 1) s.besideUsable = false;
  if (r) {
    s.answer = *r;
    return Status::Ok();
  }
  if (ClassifyError(r.error()) != ErrorClass::kFloodWait) return r.error();
  if (!s.floodStart) s.floodStart = now;
  auto wait = s.flood.Next();
  if (now + wait - *s.floodStart > opts_.floodLimit) return r.error();
  s.floodResendAt = now + wait;
  return Status::Ok();
}

Status DcLink::BecomeReady(SessionRun& s, uint64_t gen) {
  s.state.salt = s.engine.session().salt();
  if (opts_.onReady) QP_TRY(opts_.onReady(s.state, *s.answer));
  s.ready = true;
  s.outcome.wasReady = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    salt_ = s.state.salt;
    if (generation_.load() == gen) readyGeneration_ = gen;
  }
  if (opts_.signal) opts_.signal->Notify();
  return Status::Ok();
}

void DcLink::SendWaiting(SessionRun& s, TimePoint now) {
  for (const CallPtr& call : waiting_) {
    if (call->done()) continue;
    if (call->delivery.sentInSlot && !NextAttempt(*call, now, opts_.timings)) continue;
    s.engine.Send(call, now);
  }
  waiting_.clear();
}

Status DcLink::Pump(PacketConn& conn, SessionRun& s, TimePoint now) {
  QP_TRY(s.engine.Tick(now));
  for (Bytes& packet : s.engine.TakeOutgoing()) QP_TRY(conn.Send(packet));

  os::PollItem items[2] = {
      {conn.socket().handle(), os::kReadable | (conn.wantsWrite() ? os::kWritable : 0), 0},
      {waker_.handle(), os::kReadable, 0}};
  int err = 0;
  int n = os::Poll(items, PollTimeout(WakeTime(s)), &err);
  if (n <= 0) return Status::Ok();
  if (items[1].got) waker_.Drain();
  if (items[0].got & os::kWritable) QP_TRY(conn.Flush());
  if (items[0].got & (os::kReadable | os::kHangUp | os::kPollError)) QP_TRY(ReadPackets(conn, s));
  return Status::Ok();
}

TimePoint DcLink::WakeTime(const SessionRun& s) const {
  // A first request that Tick has just ended (its sends used up), or an answer beside it that is
  // ready to hand over, is taken up on the next turn, not when the next timer (a ping a minute
  // away) happens to fire.
  if ((s.initCall && s.initCall->done()) || (s.ready && s.besideCall && s.besideCopy && s.besideCopy->done())) {
    return Clock::now();
  }
  TimePoint wake = std::min(s.engine.NextWake(), s.floodResendAt);
  if (auto idle = IdleDeadline(); idle && s.ready) wake = std::min(wake, *idle);
  if (!s.ready) {
    wake = std::min(wake, s.stageLimit);
    for (const CallPtr& call : waiting_) {
      wake = std::min(wake, call->delivery.slotStart + opts_.timings.resend);
    }
  }
  return wake;
}

Status DcLink::ReadPackets(PacketConn& conn, SessionRun& s) {
  std::vector<Bytes> packets;
  Status read = conn.ReadAvailable(packets);
  TimePoint now = Clock::now();
  for (const Bytes& packet : packets) {
    // -404 (the server does not know our key) makes Attempt negotiate a new one.
    if (auto code = wire::DecodeTransportError(packet)) return wire::TransportError(*code);
    QP_TRY(s.engine.Receive(packet, now));
  }
  return read;
}

void DcLink::EndSession(SessionRun& s, uint64_t gen) {
  // Whatever is still open goes out again on the next connection.
  std::vector<CallPtr> open = s.engine.TakeCalls();
  open.erase(std::remove(open.begin(), open.end(), s.initCall), open.end());
  // The packet with the first request was sent again and again and never acknowledged: the
  // request beside it has had its sends, as a call of its own would have, and fails the same
  // way instead of starting over on the next connection.
  if (s.besideCall && s.initCall && s.initCall->done() && !s.initCall->result() &&
      s.initCall->delivery.attempts >= opts_.timings.maxAttempts) {
    s.besideCall->Complete(s.initCall->result().error());
    s.besideCall.reset();
  }
  // The copy is never carried over: the call itself waits for the next connection.
  open.erase(std::remove(open.begin(), open.end(), s.besideCopy), open.end());
  waiting_.insert(waiting_.begin(), open.begin(), open.end());
  RequeueBeside(s, Clock::now());
  std::lock_guard<std::mutex> lock(mu_);
  if (!authKey_.empty()) salt_ = s.engine.session().salt();
  if (readyGeneration_.load() == gen) readyGeneration_ = 0;
}

}  // namespace qp::mtproto
