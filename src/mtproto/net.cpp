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

Result<std::unique_ptr<PacketConn>> PacketConn::Dial(const std::vector<Endpoint>& endpoints,
                                                     TimePoint deadline, Waker& waker,
                                                     const Interrupted& interrupted) {
  struct Attempt {
    const Endpoint* ep = nullptr;
    int fd = -1;
    std::string error;
  };
  std::vector<Attempt> attempts;
  auto closeAll = [&](int keep) {
    for (auto& a : attempts) {
      if (a.fd >= 0 && a.fd != keep) close(a.fd);
    }
  };
  for (const Endpoint& ep : endpoints) {
    Attempt a;
    a.ep = &ep;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    int rc = getaddrinfo(ep.host.c_str(), std::to_string(ep.port).c_str(), &hints, &info);
    if (rc != 0) {
      a.error = gai_strerror(rc);
    } else {
      a.fd = socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (a.fd < 0) {
        a.error = std::strerror(errno);
      } else if (connect(a.fd, info->ai_addr, info->ai_addrlen) != 0 && errno != EINPROGRESS) {
        a.error = std::strerror(errno);
        close(a.fd);
        a.fd = -1;
      }
      freeaddrinfo(info);
    }
    attempts.push_back(std::move(a));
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
        text += "dial tcp " + a.ep->Text() + ": " + a.error;
      }
      if (text.empty()) text = "dial: no addresses";
      return Error(text);
    }
    fds.push_back({waker.fd(), POLLIN, 0});
    int timeout = PollTimeout(deadline);
    if (timeout == 0) {
      closeAll(-1);
      return Error(ErrorKind::kTimeout, "dial: timed out");
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      closeAll(-1);
      return SysError("dial: poll", errno);
    }
    if (n <= 0) continue;
    if (fds.back().revents) {
      waker.Drain();
      if (interrupted && interrupted()) {
        closeAll(-1);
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
      Framing framing;
      if (a.ep->obfuscated) {
        auto f = Framing::Obfuscated(RandomObfuscationInit(crypto::RandomBytes), a.ep->secret);
        if (!f) {
          a.error = f.error().text;
          close(a.fd);
          a.fd = -1;
          continue;
        }
        framing = std::move(*f);
      }
      int fd = a.fd;
      closeAll(fd);
      return std::unique_ptr<PacketConn>(new PacketConn(fd, a.ep->Text(), std::move(framing)));
    }
  }
}

Status PacketConn::Send(BytesView payload) {
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  out_ += framing_.Frame(payload);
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
  while (true) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      framing_.Feed(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      ended = Error("read tcp " + peer_ + ": connection closed by the server");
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
    if (!*next) return ended;
    packets.push_back(std::move(**next));
  }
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
