/*
 * Opens TCP connections, directly or through a proxy, and moves framed packets over them without
 * blocking in the socket calls. Dial and DialVia both race the candidate addresses in
 * ConnectFirst; DialVia then runs the proxy's handshake, if it has one, and passes on bytes that
 * came after it. From then on Send frames into out_ and Flush drains it, while ReadAvailable
 * pushes received bytes through FeedRaw and collects whole packets. Each wait polls the waker
 * beside the sockets and works out its timeout afresh every round, so that a deadline or an
 * interruption ends it.
 */
#include "mtproto/net.h"

#include <algorithm>

#include "proxy/http_connect.h"
#include "proxy/socks5.h"

namespace qp::mtproto {
namespace {

Error SysError(const std::string& what, int err) { return Error(what + ": " + os::ErrorText(err)); }

Error Interruption() { return Error(ErrorKind::kCancelled, "interrupted"); }

}  // namespace

std::string Endpoint::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Rounding up turns a remainder of 0.3 ms into 1, because the waits below take 0 to mean that the
// deadline has passed. The cap keeps the cast to int in range: with five minutes left the result
// is 60000, so a poll that returns nothing may only have reached the cap, and its loop must ask
// again.
int PollTimeout(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// out_ is filled from framing_, which is declared before it and so already initialized. The header
// thus leads the buffer and goes out ahead of the first packet.
PacketConn::PacketConn(os::Socket socket, std::string peer, Framing framing)
    : socket_(std::move(socket)), peer_(std::move(peer)), framing_(std::move(framing)), out_(framing_.header()) {}

PacketConn::~PacketConn() = default;

namespace {

// One address being dialed.
struct Attempt {
  os::SocketAddress addr;
  std::string text;   // "host:port" for errors
  os::Socket socket;
  // Set once the address has failed, or before dialing when its lookup failed. ConnectFirst skips
  // such an attempt but lists its reason if no other connects.
  std::string error;
};

// Connects to every attempt with an address at once; the index of the first that connects
// (TCP_NODELAY set). The others are closed.
Result<size_t> ConnectFirst(std::vector<Attempt>& attempts, TimePoint deadline, Waker& waker,
                            const Interrupted& interrupted) {
  auto closeAll = [&attempts] {
    for (Attempt& a : attempts) a.socket.Close();
  };
  for (Attempt& a : attempts) {
    // A failed attempt stays in the vector instead of being erased, so that the returned index
    // still fits the caller's own list.
    if (!a.error.empty()) continue;
    int err = 0;
    a.socket = os::StartConnect(a.addr, &err);
    if (err != 0) a.error = os::ErrorText(err);
  }
  while (true) {
    // Rebuilt each round, since failed sockets are closed on the way. If attempts 0 and 2 are
    // still open, items holds 0, 2 and the waker, and which holds 0 and 2 to lead from a poll slot
    // back to its attempt.
    std::vector<os::PollItem> items;
    std::vector<size_t> which;
    for (size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].socket.valid()) {
        items.push_back({attempts[i].socket.handle(), os::kWritable, 0});
        which.push_back(i);
      }
    }
    // No socket is open any more, so the reasons are joined with "; " in the order of the
    // attempts.
    if (which.empty()) {
      std::string text;
      for (const auto& a : attempts) {
        if (!text.empty()) text += "; ";
        text += "dial tcp " + a.text + ": " + a.error;
      }
      if (text.empty()) text = "dial: no addresses";
      return Error(text);
    }
    // The waker must come last: items.back() is read as the waker below, and the loop over the
    // sockets stops one short of it.
    items.push_back({waker.handle(), os::kReadable, 0});
    int timeout = PollTimeout(deadline);
    if (timeout == 0) {
      closeAll();
      return Error(ErrorKind::kTimeout, "dial: timed out");
    }
    int err = 0;
    int n = os::Poll(items, timeout, &err);
    if (n < 0) {
      closeAll();
      return SysError("dial: poll", err);
    }
    // Either the deadline or the cap of PollTimeout was reached; the next round tells which.
    if (n == 0) continue;
    if (items.back().got) {
      // Drained before the predicate is asked, so that a wake arriving during the check still
      // shows in the next poll. If the answer is no, the sockets of this round are handled as
      // usual.
      waker.Drain();
      if (interrupted && interrupted()) {
        closeAll();
        return Interruption();
      }
    }
    for (size_t k = 0; k + 1 < items.size(); ++k) {
      if (!items[k].got) continue;
      Attempt& a = attempts[which[k]];
      // Readiness only says that the connect has finished, not that it worked. A failure drops
      // this attempt alone and the others go on; if several are ready in the same round, the
      // lowest index that connected wins.
      if (int failed = os::ConnectError(a.socket); failed != 0) {
        a.error = os::ErrorText(failed);
        a.socket.Close();
        continue;
      }
      os::SetNoDelay(a.socket);
      for (size_t other = 0; other < attempts.size(); ++other) {
        if (other != which[k]) attempts[other].socket.Close();
      }
      return which[k];
    }
  }
}

// The addresses of `host` (numeric only, or also names): one attempt each, or one attempt
// carrying the lookup's error.
std::vector<Attempt> Resolve(const std::string& host, int port, bool numericOnly, const std::string& text) {
  std::string error;
  std::vector<os::SocketAddress> addresses = os::Resolve(host, port, numericOnly, &error);
  std::vector<Attempt> out;
  if (addresses.empty()) {
    Attempt a;
    a.text = text;
    // A failed lookup still yields one attempt, so the result is never empty and the reason
    // reaches ConnectFirst's message.
    a.error = numericOnly ? error : "lookup " + host + ": " + error;
    out.push_back(std::move(a));
    return out;
  }
  for (const os::SocketAddress& addr : addresses) {
    Attempt a;
    a.text = text;
    a.addr = addr;
    out.push_back(std::move(a));
    // A numeric host needs just one result, and Dial relies on getting exactly one attempt per
    // endpoint.
    if (numericOnly) break;
  }
  return out;
}

// Waits for `events` (os::PollBits) on `socket`; an error on timeout or interruption.
Status WaitSocket(const os::Socket& socket, int events, TimePoint deadline, Waker& waker,
                  const Interrupted& interrupted) {
  while (true) {
    os::PollItem items[2] = {{socket.handle(), events, 0}, {waker.handle(), os::kReadable, 0}};
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return Error(ErrorKind::kTimeout, "timed out");
    int err = 0;
    int n = os::Poll(items, timeout, &err);
    if (n < 0) return SysError("poll", err);
    if (n == 0) continue;
    // The waker is looked at before the socket, so an interruption wins when both are ready.
    if (items[1].got) {
      waker.Drain();
      if (interrupted && interrupted()) return Interruption();
    }
    // Anything reported in got ends the wait, not just the requested events; the read or write
    // that follows finds out the state of the socket.
    if (items[0].got) return Status::Ok();
  }
}

// Tries to send first and waits only when the socket is full. A partial send moves the view on: if
// 200 of 300 bytes are taken, the last 100 are sent next. A send that takes nothing without
// blocking ends in the error below, so the loop cannot spin.
Status WriteSocket(const os::Socket& socket, BytesView data, TimePoint deadline, Waker& waker,
                   const Interrupted& interrupted) {
  while (!data.empty()) {
    os::Transfer t = os::Send(socket, data.data(), data.size());
    if (t.kind == os::Transfer::kDone && t.bytes > 0) {
      data.remove_prefix(t.bytes);
      continue;
    }
    if (t.kind == os::Transfer::kWouldBlock) {
      QP_TRY(WaitSocket(socket, os::kWritable, deadline, waker, interrupted));
      continue;
    }
    return SysError("write", t.error);
  }
  return Status::Ok();
}

// Runs a proxy handshake on `socket` to its end; the bytes received after it.
Result<Bytes> RunHandshake(const os::Socket& socket, proxy::Handshake& h, TimePoint deadline,
                           Waker& waker, const Interrupted& interrupted) {
  char buf[16 * 1024];
  while (true) {
    // Taken at the start of the round, so that a socket error below names the step the handshake
    // was in at that point.
    proxy::Step step = h.step();
    auto stepError = [&](Error e) { return Wrap(proxy::StepName(step), std::move(e)); };
    // Pending output has to leave before the wait, as the proxy's answer depends on it.
    if (Bytes out = h.TakeOutput(); !out.empty()) {
      if (Status st = WriteSocket(socket, out, deadline, waker, interrupted); !st) return stepError(st.error());
    }
    if (Status st = WaitSocket(socket, os::kReadable, deadline, waker, interrupted); !st) {
      return stepError(st.error());
    }
    os::Transfer t = os::Receive(socket, buf, sizeof buf);
    if (t.kind == os::Transfer::kWouldBlock) continue;
    if (t.kind == os::Transfer::kFailed) return stepError(SysError("read", t.error));
    if (t.kind == os::Transfer::kClosed) return stepError(Error("connection closed by the proxy"));
    auto done = h.Feed(BytesView(buf, t.bytes));
    QP_TRY(done);
    // One read may carry the end of the handshake and the start of the stream. The surplus has
    // left the socket already, so it must be handed to the caller or it is lost.
    if (*done) return h.TakeLeftover();
  }
}

uint32_t UnixSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Result<std::unique_ptr<PacketConn>> PacketConn::Dial(const std::vector<Endpoint>& endpoints,
                                                     TimePoint deadline, Waker& waker,
                                                     const Interrupted& interrupted) {
  std::vector<Attempt> attempts;
  for (const Endpoint& ep : endpoints) {
    auto resolved = Resolve(ep.host, ep.port, true, ep.Text());
    // One attempt per endpoint in the same order, so the index from ConnectFirst is valid for both
    // vectors.
    attempts.push_back(std::move(resolved.front()));
  }
  while (true) {
    auto index = ConnectFirst(attempts, deadline, waker, interrupted);
    QP_TRY(index);
    Attempt& a = attempts[*index];
    const Endpoint& ep = endpoints[*index];
    Framing framing;
    if (ep.obfuscated) {
      auto f = Framing::Obfuscated(RandomObfuscationInit(crypto::RandomBytes), ep.secret);
      if (!f) {
        // This text keeps the address out of the next ConnectFirst round, and shows up in the
        // combined message if the rest fail too.
        a.error = f.error().text;
        a.socket.Close();
        continue;  // the other addresses were closed: they are dialed again
      }
      framing = std::move(*f);
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PacketConn>(new PacketConn(std::move(a.socket), ep.Text(), std::move(framing)));
  }
}

namespace {

// The data centre's addresses in the order a tunnel tries them: IPv4 first (a proxy often has
// no IPv6 route), each family in the list's order.
std::vector<Endpoint> TunnelOrder(const std::vector<Endpoint>& endpoints) {
  std::vector<Endpoint> ordered = endpoints;
  // The stable variant keeps the list's order within each family: v6a, v4a, v6b, v4b becomes v4a,
  // v4b, v6a, v6b.
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const Endpoint& ep) { return ep.host.find(':') == std::string::npos; });
  return ordered;
}

}  // namespace

Result<std::unique_ptr<PacketConn>> PacketConn::DialVia(const proxy::Settings& proxy, int32_t dc,
                                                        const std::vector<Endpoint>& endpoints,
                                                        TimePoint deadline, Waker& waker,
                                                        const Interrupted& interrupted) {
  const std::string name = "proxy " + proxy.Address();
  auto fail = [&](Error e) { return Wrap(name, std::move(e)); };
  // An MTProxy is given the number dc and no target address, so for it targets goes unused and the
  // loop below runs once.
  const bool tunnel = proxy.kind != proxy::Kind::kMtproxy;
  const std::vector<Endpoint> targets = TunnelOrder(endpoints);
  if (tunnel && targets.empty()) return fail(Error("no address to open a tunnel to"));
  // A tunnel tries the data centre's addresses in turn, as a direct connection dials them all:
  // a proxy that refuses one target may reach the next.
  for (size_t next = 0;; ++next) {
    std::vector<Attempt> attempts = Resolve(proxy.host, proxy.port, false, proxy.Address());
    auto index = ConnectFirst(attempts, deadline, waker, interrupted);
    // An interruption is passed on without the proxy's name, since it is the caller's own stop and
    // not a failure of the proxy.
    if (!index) return index.error().IsCancelled() ? index.error() : fail(index.error());
    // Closes on every failure below.
    os::Socket socket = std::move(attempts[*index].socket);

    Framing framing;
    std::unique_ptr<proxy::Handshake> handshake;
    bool fakeTls = false;
    if (!tunnel) {
      mtproto::ObfuscationParams params;
      params.secret = proxy.key.bytes();
      params.padded = proxy.mode != proxy::MtproxyMode::kPlain;
      params.dcId = static_cast<int16_t>(dc);
      auto f = Framing::Obfuscated(RandomObfuscationInit(crypto::RandomBytes), params);
      if (!f) return fail(f.error());
      framing = std::move(*f);
      if (proxy.mode == proxy::MtproxyMode::kFakeTls) {
        fakeTls = true;
        handshake = std::make_unique<proxy::FakeTlsHandshake>(proxy.key, proxy.domain, UnixSeconds(),
                                                              crypto::RandomBytes, crypto::X25519PublicKey());
      }
    } else {
      const Endpoint& target = targets[next];
      if (target.obfuscated) {
        auto f = Framing::Obfuscated(RandomObfuscationInit(crypto::RandomBytes), target.secret);
        if (!f) return fail(f.error());
        framing = std::move(*f);
      }
      if (proxy.kind == proxy::Kind::kSocks5) {
        handshake = std::make_unique<proxy::Socks5Handshake>(target.host, target.port, proxy.hasLogin,
                                                             proxy.user, proxy.password);
      } else {
        handshake = std::make_unique<proxy::HttpConnectHandshake>(target.host, target.port, proxy.hasLogin,
                                                                  proxy.user, proxy.password);
      }
    }
    Bytes leftover;
    // An MTProxy without fake TLS has no handshake: its header waits in out_ and leaves with the
    // first Send.
    if (handshake) {
      auto rest = RunHandshake(socket, *handshake, deadline, waker, interrupted);
      if (!rest) {
        if (rest.error().IsCancelled()) return rest.error();
        // Only a refusal of the target itself moves on, and only while another is left, which
        // keeps targets[next] in range. With three targets, refusals at 0 and 1 go on and one at 2
        // is returned. All tries share the one deadline.
        if (tunnel && handshake->TargetRefused() && next + 1 < targets.size()) continue;
        return fail(rest.error());
      }
      leftover = std::move(*rest);
    }
    std::unique_ptr<PacketConn> conn(new PacketConn(std::move(socket), proxy.Address(), std::move(framing)));
    if (!tunnel) conn->mtproxy_ = name;
    if (fakeTls) {
      conn->tlsOut_ = std::make_unique<proxy::TlsRecordWriter>();
      conn->tlsIn_ = std::make_unique<proxy::TlsRecordReader>();
      // The constructor put the bare header into out_, but here it has to travel inside a TLS
      // record. Moving it out leaves out_ empty until Send wraps the header with the first packet.
      conn->pendingHeader_ = std::exchange(conn->out_, Bytes());
    }
    // Must follow the setup of tlsIn_, or leftover records would reach the framing still wrapped.
    if (!leftover.empty()) QP_TRY(conn->FeedRaw(leftover), name);
    return conn;
  }
}

Status PacketConn::FeedRaw(BytesView data) {
  if (!tlsIn_) {
    framing_.Feed(data.data(), data.size());
    return Status::Ok();
  }
  Bytes plain;
  QP_TRY(tlsIn_->Feed(data, plain));
  framing_.Feed(plain.data(), plain.size());
  return Status::Ok();
}

Status PacketConn::Send(BytesView payload) {
  // Only a fully written buffer is reset. With 100 bytes queued and outPos_ at 60, the 40 unsent
  // ones stay in front of the new packet.
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  // Exchanging pendingHeader_ for an empty value makes sure that only the first record carries the
  // header.
  if (tlsOut_) {
    // The obfuscation header starts the first record, with the first packet behind it.
    out_ += tlsOut_->Wrap(std::exchange(pendingHeader_, Bytes()) + framing_.Frame(payload));
  } else {
    out_ += framing_.Frame(payload);
  }
  return Flush();
}

// Ok can also mean that the socket is full and bytes remain, so callers check wantsWrite() and
// flush again once it is writable.
Status PacketConn::Flush() {
  while (outPos_ < out_.size()) {
    os::Transfer t = os::Send(socket_, out_.data() + outPos_, out_.size() - outPos_);
    if (t.kind == os::Transfer::kWouldBlock) return Status::Ok();
    if (t.kind != os::Transfer::kDone) return SysError("write tcp " + peer_, t.error);
    if (t.bytes == 0) return SysError("write tcp " + peer_, 0);
    outPos_ += t.bytes;
  }
  out_.clear();
  outPos_ = 0;
  return Status::Ok();
}

Status PacketConn::ReadAvailable(std::vector<Bytes>& packets) {
  // Packets read ahead arrived earlier, so they go first.
  for (Bytes& p : ready_) packets.push_back(std::move(p));
  ready_.clear();
  char buf[64 * 1024];
  // Packets that arrived before the connection ended still count (a transport error is
  // often the last thing a server sends).
  Status ended;
  bool closed = false;
  while (true) {
    os::Transfer t = os::Receive(socket_, buf, sizeof buf);
    if (t.kind == os::Transfer::kDone) {
      if (Status fed = FeedRaw(BytesView(buf, t.bytes)); !fed) {
        ended = Wrap(mtproxy_.empty() ? "read tcp " + peer_ : mtproxy_, fed.error());
        break;
      }
      // A short read is taken to mean that the socket is empty for now; a full buffer may have
      // left more behind.
      if (t.bytes < sizeof buf) break;
      continue;
    }
    if (t.kind == os::Transfer::kClosed) {
      ended = Error("read tcp " + peer_ + ": connection closed by the server");
      closed = true;
      break;
    }
    if (t.kind == os::Transfer::kWouldBlock) break;
    ended = SysError("read tcp " + peer_, t.error);
    break;
  }
  // Runs after a failed read too, to hand out what was fed before it. A framing error found here
  // is returned in place of the earlier one.
  while (true) {
    auto next = framing_.Next();
    QP_TRY(next);
    if (!*next) break;
    // Set by a whole packet, not by raw bytes, and never cleared, so it covers the connection's
    // whole life.
    received_ = true;
    packets.push_back(std::move(**next));
  }
  // An MTProxy hangs up on a header it cannot decrypt: nothing ever comes back.
  if (closed && !received_ && !mtproxy_.empty()) {
    return Error(mtproxy_ + ": mtproxy: connection closed before any answer (wrong secret?)");
  }
  // May be an error although packets were appended, so callers should use the packets before
  // acting on the status.
  return ended;
}

Status PacketConn::WaitFor(int events, TimePoint deadline, Waker& waker,
                           const Interrupted& interrupted) {
  return WaitSocket(socket_, events, deadline, waker, interrupted);
}

Status PacketConn::WriteAll(TimePoint deadline, Waker& waker, const Interrupted& interrupted) {
  while (wantsWrite()) {
    // Waits first because Send has already written what the socket would take.
    if (Status s = WaitFor(os::kWritable, deadline, waker, interrupted); !s) return s;
    if (Status s = Flush(); !s) return s;
  }
  return Status::Ok();
}

Result<Bytes> PacketConn::ReadPacket(TimePoint deadline, Waker& waker,
                                     const Interrupted& interrupted) {
  while (ready_.empty()) {
    QP_TRY(WaitFor(os::kReadable, deadline, waker, interrupted));
    std::vector<Bytes> packets;
    Status s = ReadAvailable(packets);
    // One read can bring several packets; those after the first stay here for later calls.
    ready_ = std::move(packets);
    // The error counts only when no packet came with it; otherwise the packets are returned first.
    if (!s && ready_.empty()) return std::move(s).error();
  }
  Bytes p = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return p;
}

}  // namespace qp::mtproto
