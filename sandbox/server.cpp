/*
 * Runs one data centre's TCP endpoint: an accept thread takes connections and gives each its own
 * thread, which turns received bytes into payloads, hands them to a Connection and writes back the
 * answers and due pushes. The set of open sockets and both thread lists are shared under mu_. A
 * connection thread moves its own handle from running_ to ended_, where the accept thread or Stop
 * joins it. Stop depends on its order: end accepting first, then hang up, then wait for running_
 * to empty.
 */
#include "server.h"

#include <chrono>
#include <system_error>

#include "os/socket.h"
#include "transport.h"

namespace qp::sandbox {
// The context keeps plain pointers, so world, api and key must outlive the server.
DcServer::DcServer(int32_t dc, World& world, Api& api, const crypto::RsaPrivateKey& key)
    : ctx_{dc, &world, &api, &key} {}

DcServer::~DcServer() { Stop(); }

Status DcServer::Start(int port, const std::string& host) {
  os::Listener l = os::Listen(host, port);
  switch (l.failure) {
    case os::Listener::kAddress:
      return Error("dc " + std::to_string(ctx_.dc) + ": not an IPv4 address: " + host);
    case os::Listener::kSocket:
      return Error("socket: " + os::ErrorText(l.error));
    case os::Listener::kListen:
      return Error("dc " + std::to_string(ctx_.dc) + ": listen: " + os::ErrorText(l.error));
    case os::Listener::kNone:
      break;
  }
  // The listener must be in place before the thread starts, since AcceptLoop reads it at once.
  // With port 0, port_ takes the port that was really bound.
  listener_ = std::move(l.socket);
  port_ = l.port;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void DcServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Shutdown wakes the blocked accept; the handle is closed only after the join, so the accept
  // thread cannot use it once closed.
  if (listener_.valid()) os::Shutdown(listener_);
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.Close();
  {
    std::unique_lock lock(mu_);
    for (const os::Socket* s : connections_) os::Shutdown(*s);
    // Notified under mu_, so a Pause between testing stopping_ and sleeping cannot miss it. The
    // wait then releases mu_, which each connection thread needs for its last step.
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
    bool retry = false, busy = false;
    std::string from;
    os::Socket socket = os::Accept(listener_, &retry, &busy, &from);
    if (!socket.valid()) {
      if (retry && !busy) continue;
      if (stopping_) return;
      // Without the short sleep a busy failure would spin the loop; a plain retry goes round at
      // once, and other failures end accepting.
      if (busy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    ctx_.world->log().Connect(ctx_.dc, from);
    bool full;
    {
      std::lock_guard lock(mu_);
      full = connections_.size() >= kMaxConnections;
    }
    // The limit is tested first, so a connection over it does not use up a refusal fault. Leaving
    // the iteration destroys the socket.
    if (full || ctx_.world->faults().Take("refuse_connections", ctx_.dc)) continue;
    os::SetNoDelay(socket);
    JoinEnded();
    Launch(std::move(socket));
  }
}

void DcServer::Launch(os::Socket socket) {
  std::lock_guard lock(mu_);
  auto owned = std::make_shared<os::Socket>(std::move(socket));
  // The slot exists before the thread so that the thread can move itself later; splice keeps list
  // iterators valid.
  auto slot = running_.emplace(running_.end());
  try {
    // The thread's last step takes mu_, so it cannot move its slot before it is filled here.
    *slot = std::thread([this, owned, slot] {
      Serve(*owned);
      std::lock_guard lock(mu_);
      // Erased before Close, so Stop cannot shut down a socket that is already closed.
      connections_.erase(owned.get());
      owned->Close();
      ended_.splice(ended_.end(), running_, slot);
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // An empty slot left behind would keep Stop waiting for ever.
    running_.erase(slot);
    return;
  }
  connections_.insert(owned.get());
}

void DcServer::Serve(const os::Socket& socket) {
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
          const Bytes out = codec.Frame(o.payload);
          if (!os::SendAll(socket, out.data(), out.size())) return;
        }
        continue;
      }
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    os::PollItem item{socket.handle(), os::kReadable, 0};
    int err = 0;
    int pr = os::Poll({&item, 1}, timeout, &err);
    if (pr < 0) return;
    if (pr == 0) continue;  // the deadline and the pushes are looked at above (a signal gives 0 too)
    os::Transfer t = os::Receive(socket, buf, sizeof buf);
    if (t.kind != os::Transfer::kDone) return;
    std::vector<Bytes> payloads;
    Status st = codec.Feed(BytesView(buf, t.bytes), payloads);
    if (!st.ok()) {
      ctx_.world->log().Reject(ctx_.dc, st.error().text);
      return;
    }
    for (const Bytes& payload : payloads) {
      Step step = conn.OnPayload(payload);
      // Only the first answer is used, cut in half; the others are dropped with the connection.
      if (step.stall && !step.out.empty()) return Stall(socket, codec.Frame(step.out.front().payload));
      for (const Output& o : step.out) {
        // The delay holds up this whole connection, later payloads included.
        if (o.delayMs > 0 && !Pause(o.delayMs)) return;
        const Bytes out = o.unframed ? codec.Raw(o.payload) : codec.Frame(o.payload);
        if (!os::SendAll(socket, out.data(), out.size())) return;
      }
      if (step.disconnectInMs)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*step.disconnectInMs);
      if (step.close) return;
    }
  }
}

void DcServer::Stall(const os::Socket& socket, BytesView frame) {
  const BytesView half = frame.substr(0, frame.size() / 2);
  if (!os::SendAll(socket, half.data(), half.size())) return;
  char buf[4096];
  // Until the client closes, or the server stops and shuts the connection down.
  while (os::Receive(socket, buf, sizeof buf).kind == os::Transfer::kDone) {
  }
}

}  // namespace qp::sandbox
