#include "mtproto/net.h"

#include <algorithm>

namespace qp::mtproto {
namespace {

Error SysError(const std::string& what, int err) { return Error(what + ": " + os::ErrorText(err)); }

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

PacketConn::PacketConn(os::Socket socket, std::string peer, Framing framing)
    : socket_(std::move(socket)), peer_(std::move(peer)), framing_(std::move(framing)), out_(framing_.header()) {}

PacketConn::~PacketConn() = default;

Result<std::unique_ptr<PacketConn>> PacketConn::Dial(const std::vector<Endpoint>& endpoints,
                                                     TimePoint deadline, Waker& waker,
                                                     const Interrupted& interrupted) {
  struct Attempt {
    const Endpoint* ep = nullptr;
    os::Socket socket;
    std::string error;
  };
  std::vector<Attempt> attempts;
  for (const Endpoint& ep : endpoints) {
    Attempt a;
    a.ep = &ep;
    int err = 0;
    a.socket = os::StartConnect(ep.host, ep.port, &err, &a.error);
    if (err != 0) a.error = os::ErrorText(err);
    attempts.push_back(std::move(a));
  }

  while (true) {
    std::vector<os::PollItem> items;
    std::vector<size_t> which;
    for (size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].socket.valid()) {
        items.push_back({attempts[i].socket.handle(), os::kWritable, 0});
        which.push_back(i);
      }
    }
    if (items.empty()) {
      std::string text;
      for (const auto& a : attempts) {
        if (!text.empty()) text += "; ";
        text += "dial tcp " + a.ep->Text() + ": " + a.error;
      }
      if (text.empty()) text = "dial: no addresses";
      return Error(text);
    }
    items.push_back({waker.handle(), os::kReadable, 0});
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return Error(ErrorKind::kTimeout, "dial: timed out");
    int err = 0;
    int n = os::Poll(items, timeout, &err);
    if (n < 0) return SysError("dial: poll", err);
    if (n == 0) continue;
    if (items.back().got) {
      waker.Drain();
      if (interrupted && interrupted()) return Interruption();
    }
    for (size_t k = 0; k + 1 < items.size(); ++k) {
      if (!items[k].got) continue;
      Attempt& a = attempts[which[k]];
      if (int failed = os::ConnectError(a.socket); failed != 0) {
        a.error = os::ErrorText(failed);
        a.socket.Close();
        continue;
      }
      os::SetNoDelay(a.socket);
      Framing framing;
      if (a.ep->obfuscated) {
        auto f = Framing::Obfuscated(RandomObfuscationInit(crypto::RandomBytes), a.ep->secret);
        if (!f) {
          a.error = f.error().text;
          a.socket.Close();
          continue;
        }
        framing = std::move(*f);
      }
      // The other attempts close as `attempts` goes.
      return std::unique_ptr<PacketConn>(
          new PacketConn(std::move(a.socket), a.ep->Text(), std::move(framing)));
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
  for (Bytes& p : ready_) packets.push_back(std::move(p));
  ready_.clear();
  char buf[64 * 1024];
  // Packets that arrived before the connection ended still count (a transport error is
  // often the last thing a server sends).
  Status ended;
  while (true) {
    os::Transfer t = os::Receive(socket_, buf, sizeof buf);
    if (t.kind == os::Transfer::kDone) {
      framing_.Feed(buf, t.bytes);
      if (t.bytes < sizeof buf) break;
      continue;
    }
    if (t.kind == os::Transfer::kClosed) {
      ended = Error("read tcp " + peer_ + ": connection closed by the server");
      break;
    }
    if (t.kind == os::Transfer::kWouldBlock) break;
    ended = SysError("read tcp " + peer_, t.error);
    break;
  }
  while (true) {
    auto next = framing_.Next();
    QP_TRY(next);
    if (!*next) return ended;
    packets.push_back(std::move(**next));
  }
}

Status PacketConn::WaitFor(int events, TimePoint deadline, Waker& waker,
                           const Interrupted& interrupted) {
  while (true) {
    os::PollItem items[2] = {{socket_.handle(), events, 0}, {waker.handle(), os::kReadable, 0}};
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return Error(ErrorKind::kTimeout, "timed out");
    int err = 0;
    int n = os::Poll(items, timeout, &err);
    if (n < 0) return SysError("poll", err);
    if (n == 0) continue;
    if (items[1].got) {
      waker.Drain();
      if (interrupted && interrupted()) return Interruption();
    }
    if (items[0].got) return Status::Ok();
  }
}

Status PacketConn::WriteAll(TimePoint deadline, Waker& waker, const Interrupted& interrupted) {
  while (wantsWrite()) {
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
    ready_ = std::move(packets);
    if (!s && ready_.empty()) return std::move(s).error();
  }
  Bytes p = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return p;
}

}  // namespace qp::mtproto
