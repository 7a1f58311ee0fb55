#include "mtproto/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proxy/http_connect.h"
#include "proxy/socks5.h"

namespace qp::mtproto {
namespace {

Error SysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

Error Interruption() { return Error(ErrorKind::kCancelled, "interrupted"); }

}  // namespace

std::string Endpoint::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

int PollTimeout(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
void Waker::Wake() {
  uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;
}
void Waker::Drain() {
  uint64_t v;
  ssize_t n = read(fd_, &v, sizeof v);
  (void)n;
}

PacketConn::PacketConn(int fd, std::string peer, Framing framing)
    : fd_(fd), peer_(std::move(peer)), framing_(std::move(framing)), out_(framing_.header()) {}

PacketConn::~PacketConn() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// One address being dialed.
struct Attempt {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string text;   // "host:port" for errors
  int fd = -1;
  std::string error;
};

void CloseAll(std::vector<Attempt>& attempts, int keep) {
  for (auto& a : attempts) {
    if (a.fd >= 0 && a.fd != keep) {
      close(a.fd);
      a.fd = -1;
    }
  }
}

// Connects to every attempt with an address at once; the index of the first that connects
// (its socket non-blocking, TCP_NODELAY set). The others are closed.
Result<size_t> ConnectFirst(std::vector<Attempt>& attempts, TimePoint deadline, Waker& waker,
                            const Interrupted& interrupted) {
  for (Attempt& a : attempts) {
    if (!a.error.empty()) continue;
    a.fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (a.fd < 0) {
      a.error = std::strerror(errno);
    } else if (connect(a.fd, reinterpret_cast<sockaddr*>(&a.addr), a.addrLen) != 0 && errno != EINPROGRESS) {
      a.error = std::strerror(errno);
      close(a.fd);
      a.fd = -1;
    }
  }
  while (true) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].fd >= 0) {
        fds.push_back({attempts[i].fd, POLLOUT, 0});
        which.push_back(i);
      }
    }
    if (fds.empty()) {
      std::string text;
      for (const auto& a : attempts) {
        if (!text.empty()) text += "; ";
        text += "dial tcp " + a.text + ": " + a.error;
      }
      if (text.empty()) text = "dial: no addresses";
      return Error(text);
    }
    fds.push_back({waker.fd(), POLLIN, 0});
    int timeout = PollTimeout(deadline);
    if (timeout == 0) {
      CloseAll(attempts, -1);
      return Error(ErrorKind::kTimeout, "dial: timed out");
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      CloseAll(attempts, -1);
      return SysError("dial: poll", errno);
    }
    if (n <= 0) continue;
    if (fds.back().revents) {
      waker.Drain();
      if (interrupted && interrupted()) {
        CloseAll(attempts, -1);
        return Interruption();
      }
    }
    for (size_t k = 0; k + 1 < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      Attempt& a = attempts[which[k]];
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        a.error = std::strerror(err);
        close(a.fd);
        a.fd = -1;
        continue;
      }
      int one = 1;
      setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      CloseAll(attempts, a.fd);
      return which[k];
    }
  }
}

// The addresses of `host` (numeric only, or also names): one attempt each, or one attempt
// carrying the lookup's error.
std::vector<Attempt> Resolve(const std::string& host, int port, bool numericOnly, const std::string& text) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::vector<Attempt> out;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info);
  if (rc != 0) {
    Attempt a;
    a.text = text;
    a.error = numericOnly ? gai_strerror(rc) : "lookup " + host + ": " + gai_strerror(rc);
    out.push_back(std::move(a));
    return out;
  }
  for (addrinfo* i = info; i != nullptr; i = i->ai_next) {
    Attempt a;
    a.text = text;
    std::memcpy(&a.addr, i->ai_addr, i->ai_addrlen);
    a.addrLen = static_cast<socklen_t>(i->ai_addrlen);
    out.push_back(std::move(a));
    if (numericOnly) break;
  }
  freeaddrinfo(info);
  return out;
}

// Waits for `events` on `fd`; an error on timeout or interruption.
Status WaitFd(int fd, short events, TimePoint deadline, Waker& waker, const Interrupted& interrupted) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return Error(ErrorKind::kTimeout, "timed out");
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return SysError("poll", errno);
    if (n <= 0) continue;
    if (fds[1].revents) {
      waker.Drain();
      if (interrupted && interrupted()) return Interruption();
    }
    if (fds[0].revents) return Status::Ok();
  }
}

Status WriteFd(int fd, BytesView data, TimePoint deadline, Waker& waker, const Interrupted& interrupted) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QP_TRY(WaitFd(fd, POLLOUT, deadline, waker, interrupted));
      continue;
    }
    return SysError("write", errno);
  }
  return Status::Ok();
}

// Runs a proxy handshake on `fd` to its end; the bytes received after it.
Result<Bytes> RunHandshake(int fd, proxy::Handshake& h, TimePoint deadline, Waker& waker,
                           const Interrupted& interrupted) {
  char buf[16 * 1024];
  while (true) {
    proxy::Step step = h.step();
    auto stepError = [&](Error e) { return Wrap(proxy::StepName(step), std::move(e)); };
    if (Bytes out = h.TakeOutput(); !out.empty()) {
      if (Status st = WriteFd(fd, out, deadline, waker, interrupted); !st) return stepError(st.error());
    }
    if (Status st = WaitFd(fd, POLLIN, deadline, waker, interrupted); !st) return stepError(st.error());
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return stepError(SysError("read", errno));
    if (n == 0) return stepError(Error("connection closed by the proxy"));
    auto done = h.Feed(BytesView(buf, static_cast<size_t>(n)));
    QP_TRY(done);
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
        a.error = f.error().text;
        close(a.fd);
        a.fd = -1;
        continue;  // the other addresses were closed: they are dialed again
      }
      framing = std::move(*f);
    }
    int fd = a.fd;
    a.fd = -1;
    return std::unique_ptr<PacketConn>(new PacketConn(fd, ep.Text(), std::move(framing)));
  }
}

Result<std::unique_ptr<PacketConn>> PacketConn::DialVia(const proxy::Settings& proxy, int32_t dc,
                                                        const std::vector<Endpoint>& endpoints,
                                                        TimePoint deadline, Waker& waker,
                                                        const Interrupted& interrupted) {
  const std::string name = "proxy " + proxy.Address();
  auto fail = [&](Error e) { return Wrap(name, std::move(e)); };
  std::vector<Attempt> attempts = Resolve(proxy.host, proxy.port, false, proxy.Address());
  auto index = ConnectFirst(attempts, deadline, waker, interrupted);
  if (!index) return index.error().IsCancelled() ? index.error() : fail(index.error());
  int fd = attempts[*index].fd;
  attempts[*index].fd = -1;
  // Closes the socket on every failure below.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) {
    if (*f >= 0) close(*f);
  });

  Framing framing;
  std::unique_ptr<proxy::Handshake> handshake;
  bool fakeTls = false;
  if (proxy.kind == proxy::Kind::kMtproxy) {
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
    if (endpoints.empty()) return fail(Error("no address to open a tunnel to"));
    const Endpoint& target = endpoints.front();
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
  if (handshake) {
    auto rest = RunHandshake(fd, *handshake, deadline, waker, interrupted);
    if (!rest) return rest.error().IsCancelled() ? rest.error() : fail(rest.error());
    leftover = std::move(*rest);
  }
  std::unique_ptr<PacketConn> conn(new PacketConn(fd, proxy.Address(), std::move(framing)));
  fd = -1;
  if (proxy.kind == proxy::Kind::kMtproxy) conn->mtproxy_ = name;
  if (fakeTls) {
    conn->tlsOut_ = std::make_unique<proxy::TlsRecordWriter>();
    conn->tlsIn_ = std::make_unique<proxy::TlsRecordReader>();
    conn->pendingHeader_ = std::exchange(conn->out_, Bytes());
  }
  if (!leftover.empty()) QP_TRY(conn->FeedRaw(leftover), name);
  return conn;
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
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  if (tlsOut_) {
    // The obfuscation header starts the first record, with the first packet behind it.
    out_ += tlsOut_->Wrap(std::exchange(pendingHeader_, Bytes()) + framing_.Frame(payload));
  } else {
    out_ += framing_.Frame(payload);
  }
  return Flush();
}

Status PacketConn::Flush() {
  while (outPos_ < out_.size()) {
    ssize_t n = send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::Ok();
    return SysError("write tcp " + peer_, errno);
  }
  out_.clear();
  outPos_ = 0;
  return Status::Ok();
}

Status PacketConn::ReadAvailable(std::vector<Bytes>& packets) {
  for (Bytes& p : ready_) packets.push_back(std::move(p));
  ready_.clear();
  char buf[64 * 1024];
  // Packets that arrived before the connection ended still count (a transport error is
  // often the last thing a server sends).
  Status ended;
  bool closed = false;
  while (true) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      if (Status fed = FeedRaw(BytesView(buf, static_cast<size_t>(n))); !fed) {
        ended = Wrap(mtproxy_.empty() ? "read tcp " + peer_ : mtproxy_, fed.error());
        break;
      }
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      ended = Error("read tcp " + peer_ + ": connection closed by the server");
      closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    ended = SysError("read tcp " + peer_, errno);
    break;
  }
  while (true) {
    auto next = framing_.Next();
    QP_TRY(next);
    if (!*next) break;
    received_ = true;
    packets.push_back(std::move(**next));
  }
  // An MTProxy hangs up on a header it cannot decrypt: nothing ever comes back.
  if (closed && !received_ && !mtproxy_.empty()) {
    return Error(mtproxy_ + ": mtproxy: connection closed before any answer (wrong secret?)");
  }
  return ended;
}

Status PacketConn::WaitFor(short events, TimePoint deadline, Waker& waker,
                           const Interrupted& interrupted) {
  while (true) {
    pollfd fds[2] = {{fd_, events, 0}, {waker.fd(), POLLIN, 0}};
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return Error(ErrorKind::kTimeout, "timed out");
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return SysError("poll", errno);
    if (n <= 0) continue;
    if (fds[1].revents) {
      waker.Drain();
      if (interrupted && interrupted()) return Interruption();
    }
    if (fds[0].revents) return Status::Ok();
  }
}

Status PacketConn::WriteAll(TimePoint deadline, Waker& waker, const Interrupted& interrupted) {
  while (wantsWrite()) {
    if (Status s = WaitFor(POLLOUT, deadline, waker, interrupted); !s) return s;
    if (Status s = Flush(); !s) return s;
  }
  return Status::Ok();
}

Result<Bytes> PacketConn::ReadPacket(TimePoint deadline, Waker& waker,
                                     const Interrupted& interrupted) {
  while (ready_.empty()) {
    QP_TRY(WaitFor(POLLIN, deadline, waker, interrupted));
    std::vector<Bytes> packets;
    Status s = ReadAvailable(packets);
    ready_ = std::move(packets);
    if (!s && ready_.empty()) return std::move(s).error();
  }
  Bytes p = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return p;
}

}  // namespace qp::mtproto
