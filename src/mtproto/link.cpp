#include "mtproto/link.h"

#include <poll.h>

#include <algorithm>

#include "mtproto/backoff.h"
#include "mtproto/key_exchange.h"
#include "mtproto/wire.h"

namespace qp::mtproto {
namespace {

int64_t RandomLong() {
  Bytes b = crypto::RandomBytes(8);
  return ReadLong(b.data());
}

bool IsFloodWait(const Error& e) {
  return e.rpc && (e.rpc->type == "FLOOD_WAIT" || e.rpc->type == "FLOOD_PREMIUM_WAIT");
}

}  // namespace

bool IsPermanentRpcError(const Error& e) {
  if (!e.rpc) return false;
  const std::string& t = e.rpc->type;
  return e.rpc->code == 401 || t == "AUTH_KEY_UNREGISTERED" || t == "SESSION_EXPIRED" ||
         t == "AUTH_KEY_DUPLICATED";
}

DcLink::DcLink(LinkOptions options)
    : opts_(std::move(options)), dc_(opts_.dc), authKey_(opts_.authKey), salt_(opts_.salt) {}

DcLink::~DcLink() { Stop(); }

void DcLink::Start() { thread_ = std::thread([this] { Run(); }); }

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
    if (stopping_) {
      call->Complete(Error("connection closed"));
      return call;
    }
    submitted_.push_back(call);
  }
  waker_.Wake();
  return call;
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
  for (const CallPtr& call : waiting_) call->Complete(error);
  waiting_.clear();
}

bool DcLink::Sleep(Clock::duration d, uint64_t gen) {
  TimePoint until = Clock::now() + d;
  while (true) {
    if (Cancelled(gen)) return false;
    TimePoint now = Clock::now();
    TickWaiting(now);
    if (now >= until) return true;
    TimePoint wake = until;
    for (const CallPtr& call : waiting_) {
      wake = std::min(wake, call->delivery.slotStart + opts_.timings.resend);
    }
    pollfd fd{waker_.fd(), POLLIN, 0};
    if (poll(&fd, 1, PollTimeout(wake)) > 0) waker_.Drain();
  }
}

void DcLink::Run() {
  Backoff backoff = Backoff::Reconnect();
  while (!stopping_) {
    uint64_t gen = generation_.load();
    Outcome o = Attempt();
    if (stopping_) break;
    if (o.permanent && o.error) {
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
    if (o.immediate || Cancelled(gen)) continue;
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
  TickWaiting(Clock::now());
  std::vector<Endpoint> endpoints = opts_.addresses ? opts_.addresses(dc) : std::vector<Endpoint>{};
  if (endpoints.empty()) return Outcome{Error("no addresses for DC " + std::to_string(dc))};

  TimePoint deadline = Clock::now() + opts_.connectLimit;
  auto conn = PacketConn::Dial(endpoints, deadline, waker_, [&] { return Cancelled(gen); });
  if (Cancelled(gen)) return Outcome{std::nullopt, false, true};
  if (!conn) return Outcome{std::move(conn).error()};

  if (!haveKey) {
    if (auto failed = Exchange(**conn, dc, gen, deadline)) return *failed;
  }
  for (int renewed = 0;; ++renewed) {
    Outcome o = RunSession(**conn, gen);
    if (!o.unknownKey) return o;
    // The data centre does not know our key: create a new one, on the same connection the
    // first time; a server that forgets keys again waits for the back-off.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (generation_.load() == gen) {
        authKey_.clear();
        salt_ = 0;
      }
    }
    if (renewed > 0) return Outcome{Error("transport error -404: unknown authorization key")};
    if (auto failed = Exchange(**conn, dc, gen, Clock::now() + opts_.connectLimit)) return *failed;
  }
}

std::optional<DcLink::Outcome> DcLink::Exchange(PacketConn& conn, int32_t dc, uint64_t gen,
                                                TimePoint deadline) {
  auto result = RunKeyExchange(conn, dc, gen, deadline);
  if (Cancelled(gen)) return Outcome{std::nullopt, false, true};
  if (!result) return Outcome{std::move(result).error(), permanentExchangeFailure_};
  std::lock_guard<std::mutex> lock(mu_);
  if (generation_.load() != gen) return Outcome{std::nullopt, false, true};  // moved meanwhile
  authKey_ = result->authKey;
  salt_ = result->salt;
  timeOffset_ = result->timeOffsetNanos;
  return std::nullopt;
}

Result<NewAuthKey> DcLink::RunKeyExchange(PacketConn& conn, int32_t dc, uint64_t gen,
                                          TimePoint deadline) {
  permanentExchangeFailure_ = false;
  Interrupted interrupted = [&] { return Cancelled(gen); };
  KeyExchange kx(opts_.serverKeys, dc);
  Bytes request = kx.Start();
  int64_t lastId = 0;
  while (true) {
    int64_t msgId = std::max(MsgIdForTime(SystemUnixNanos()), lastId + 4);
    lastId = msgId;
    if (Status s = conn.Send(EncodePlainMessage(msgId, request)); !s) {
      return Wrap("key exchange", std::move(s).error());
    }
    if (Status s = conn.WriteAll(deadline, waker_, interrupted); !s) {
      return Wrap("key exchange", std::move(s).error());
    }
    kx.PrepareKey();
    auto packet = conn.ReadPacket(deadline, waker_, interrupted);
    if (!packet) return Wrap("key exchange", std::move(packet).error());
    if (packet->size() == 4) {
      return Error("key exchange: transport error " +
                   std::to_string(static_cast<int32_t>(ReadUInt(packet->data()))));
    }
    auto body = DecodePlainMessage(*packet);
    if (!body) return std::move(body).error();
    auto next = kx.Handle(*body);
    if (!next) {
      permanentExchangeFailure_ = kx.fingerprintMissing();
      return std::move(next).error();
    }
    if (kx.done()) return kx.result();
    request = std::move(*next);
  }
}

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
  Engine engine(std::move(session), opts_.timings, start);
  TimePoint stageLimit = start + opts_.connectLimit + opts_.floodLimit;

  auto initCall = std::make_shared<Call>(opts_.initRequest, nullptr);
  FirstAttempt(*initCall, start);
  engine.Send(initCall, start);
  Backoff flood = Backoff::FloodWait();
  std::optional<TimePoint> floodStart;
  TimePoint floodResendAt = TimePoint::max();  // max: no resend scheduled
  std::optional<Bytes> answer;
  bool ready = false;

  Outcome outcome;
  while (true) {
    if (Cancelled(gen)) {
      outcome.immediate = true;
      break;
    }
    TimePoint now = Clock::now();
    TakeSubmitted();

    if (!ready) {
      if (initCall && initCall->done()) {
        const Result<Bytes>& r = initCall->result();
        if (r) {
          answer = *r;
        } else if (IsFloodWait(r.error())) {
          if (!floodStart) floodStart = now;
          auto wait = flood.Next();
          if (now + wait - *floodStart > opts_.floodLimit) {
            outcome.error = r.error();
            break;
          }
          floodResendAt = now + wait;
        } else {
          outcome.error = r.error();
          outcome.permanent = IsPermanentRpcError(r.error());
          break;
        }
        initCall.reset();
      }
      if (now >= floodResendAt) {
        floodResendAt = TimePoint::max();
        initCall = std::make_shared<Call>(opts_.initRequest, nullptr);
        FirstAttempt(*initCall, now);
        engine.Send(initCall, now);
      }
      if (answer && engine.sessionAnnounced()) {
        state.salt = engine.session().salt();
        if (opts_.onReady) {
          if (Status s = opts_.onReady(state, *answer); !s) {
            outcome.error = std::move(s).error();
            break;
          }
        }
        ready = true;
        outcome.wasReady = true;
        {
          std::lock_guard<std::mutex> lock(mu_);
          salt_ = state.salt;
          if (generation_.load() == gen) readyGeneration_ = gen;
        }
        if (opts_.signal) opts_.signal->Notify();
      } else if (now >= stageLimit) {
        outcome.error = Error("no answer to the connection's first request");
        break;
      }
    }

    if (ready) {
      for (const CallPtr& call : waiting_) {
        if (call->done()) continue;
        if (call->delivery.sentInSlot && !NextAttempt(*call, now, opts_.timings)) continue;
        engine.Send(call, now);
      }
      waiting_.clear();
    } else {
      TickWaiting(now);
    }

    if (Status s = engine.Tick(now); !s) {
      outcome.error = std::move(s).error();
      break;
    }
    Status sent;
    for (Bytes& packet : engine.TakeOutgoing()) {
      sent = conn.Send(packet);
      if (!sent) break;
    }
    if (!sent) {
      outcome.error = std::move(sent).error();
      break;
    }

    TimePoint wake = engine.NextWake();
    wake = std::min(wake, floodResendAt);
    if (!ready) {
      wake = std::min(wake, stageLimit);
      for (const CallPtr& call : waiting_) {
        wake = std::min(wake, call->delivery.slotStart + opts_.timings.resend);
      }
    }
    pollfd fds[2] = {{conn.fd(), static_cast<short>(POLLIN | (conn.wantsWrite() ? POLLOUT : 0)), 0},
                     {waker_.fd(), POLLIN, 0}};
    int n = poll(fds, 2, PollTimeout(wake));
    if (n <= 0) continue;
    if (fds[1].revents) waker_.Drain();
    if (fds[0].revents & POLLOUT) {
      if (Status s = conn.Flush(); !s) {
        outcome.error = std::move(s).error();
        break;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::vector<Bytes> packets;
      Status read = conn.ReadAvailable(packets);
      now = Clock::now();
      bool stop = false;
      for (const Bytes& packet : packets) {
        if (packet.size() == 4) {
          int32_t code = static_cast<int32_t>(ReadUInt(packet.data()));
          if (code == -404) {
            outcome.unknownKey = true;
          } else {
            outcome.error = Error("transport error " + std::to_string(code));
          }
          stop = true;
          break;
        }
        if (Status s = engine.Receive(packet, now); !s) {
          outcome.error = std::move(s).error();
          stop = true;
          break;
        }
      }
      if (stop) break;
      if (!read) {
        outcome.error = std::move(read).error();
        break;
      }
    }
  }

  // Whatever is still open goes out again on the next connection.
  std::vector<CallPtr> open = engine.TakeCalls();
  open.erase(std::remove(open.begin(), open.end(), initCall), open.end());
  waiting_.insert(waiting_.begin(), open.begin(), open.end());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!authKey_.empty()) salt_ = engine.session().salt();
    if (readyGeneration_.load() == gen) readyGeneration_ = 0;
  }
  return outcome;
}

}  // namespace qp::mtproto
