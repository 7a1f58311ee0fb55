#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/file.h"
#include "transport.h"

namespace qp::sandbox {
namespace {

// A peer that went away must not kill the server with SIGPIPE.
ssize_t SendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

bool WriteAll(int fd, BytesView data) { return file::WriteAll(fd, data, SendNoSignal) == 0; }

}  // namespace

DcServer::DcServer(int32_t dc, World& world, Api& api, const crypto::RsaPrivateKey& key)
    : ctx_{dc, &world, &api, &key} {}

DcServer::~DcServer() { Stop(); }

Status DcServer::Start(int port, const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Error("dc " + std::to_string(ctx_.dc) + ": not an IPv4 address: " + host);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listenFd_, 128) < 0)
    return Error("dc " + std::to_string(ctx_.dc) + ": listen: " + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void DcServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  {
    std::unique_lock lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
    cv_.wait(lock, [this] { return running_.empty(); });
  }
  JoinEnded();
}

void DcServer::JoinEnded() {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

bool DcServer::Pause(int64_t ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void DcServer::AcceptLoop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    char from[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    ctx_.world->log().Connect(ctx_.dc, from);
    bool full;
    {
      std::lock_guard lock(mu_);
      full = connections_.size() >= kMaxConnections;
    }
    if (full || ctx_.world->faults().Take("refuse_connections", ctx_.dc)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    JoinEnded();
    Launch(fd);
  }
}

void DcServer::Launch(int fd) {
  std::lock_guard lock(mu_);
  auto slot = running_.emplace(running_.end());
  try {
    // The thread's last step takes mu_, so it cannot move its slot before it is filled here.
    *slot = std::thread([this, fd, slot] {
      Serve(fd);
      std::lock_guard lock(mu_);
      ::close(fd);
      connections_.erase(fd);
      ended_.splice(ended_.end(), running_, slot);
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    running_.erase(slot);
    ::close(fd);
    return;
  }
  connections_.insert(fd);
}

void DcServer::Serve(int fd) {
  Connection conn(ctx_);
  FrameCodec codec;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  char buf[64 * 1024];
  auto msUntil = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
        .count();
  };
  for (;;) {
    int timeout = -1;
    if (deadline) {
      int64_t left = msUntil(*deadline);
      if (left <= 0) return;
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    // Updates due to be pushed (the connection does not wait for the client to speak).
    if (auto wake = conn.NextWake()) {
      int64_t left = msUntil(*wake);
      if (left <= 0) {
        for (const Output& o : conn.OnTimer().out) {
          if (!WriteAll(fd, codec.Frame(o.payload))) return;
        }
        continue;
      }
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, timeout);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return;
    if (pr == 0) continue;  // the deadline and the pushes are looked at above
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<Bytes> payloads;
    Status st = codec.Feed(BytesView(buf, static_cast<size_t>(n)), payloads);
    if (!st.ok()) {
      ctx_.world->log().Reject(ctx_.dc, st.error().text);
      return;
    }
    for (const Bytes& payload : payloads) {
      Step step = conn.OnPayload(payload);
      if (step.stall && !step.out.empty()) return Stall(fd, codec.Frame(step.out.front().payload));
      for (const Output& o : step.out) {
        if (o.delayMs > 0 && !Pause(o.delayMs)) return;
        if (!WriteAll(fd, o.unframed ? codec.Raw(o.payload) : codec.Frame(o.payload))) return;
      }
      if (step.disconnectInMs)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*step.disconnectInMs);
      if (step.close) return;
    }
  }
}

void DcServer::Stall(int fd, BytesView frame) {
  if (!WriteAll(fd, frame.substr(0, frame.size() / 2))) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client closed, or the server stops
  }
}

}  // namespace qp::sandbox
