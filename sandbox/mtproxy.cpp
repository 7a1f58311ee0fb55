#include "mtproxy.h"

#include <cstring>

#include "wire.h"
#include "wire/obfuscation.h"

namespace qp::sandbox {
namespace {

// Offset of the 32-byte random in both hello messages, counted from the start of the record: 5
// bytes of record header, 4 of handshake header and 2 of version make 11.
constexpr size_t kRandomAt = 11;

// The casts keep a byte above 7f from being sign-extended: 01 2c gives 1 * 256 + 44 = 300.
size_t Be16(BytesView b, size_t at) {
  return (size_t{static_cast<uint8_t>(b[at])} << 8) | static_cast<uint8_t>(b[at + 1]);
}

void PutBe16(Bytes& b, size_t v) {
  b += static_cast<char>(v >> 8 & 0xff);
  b += static_cast<char>(v & 0xff);
}

Bytes Record(uint8_t type, BytesView body) {
  Bytes r{static_cast<char>(type), '\x03', '\x03'};
  PutBe16(r, body.size());
  r.append(body);
  return r;
}

// The TLS application-data records around bytes for the client.
Bytes Records(BytesView data) {
  Bytes out;
  while (!data.empty()) {
    // 6000 bytes become records of 2878, 2878 and 244; empty data makes no record at all.
    size_t n = std::min<size_t>(data.size(), 2878);
    out += Record(0x17, data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

// ServerHello, ChangeCipherSpec and one application-data record of random bytes; the random
// of the ServerHello is HMAC(key, client random + the answer with that random zeroed).
Bytes ServerAnswer(BytesView key, BytesView clientRandom, BytesView sessionId) {
  Bytes hello = {'\x02', '\0', '\0', '\0', '\x03', '\x03'};
  hello += Bytes(32, '\0');
  hello += static_cast<char>(sessionId.size());
  hello.append(sessionId);
  hello += {'\x13', '\x01', '\0'};
  Bytes ext;
  ext += {'\0', '\x33', '\0', '\x24', '\0', '\x1d', '\0', '\x20'};  // key_share x25519
  ext += crypto::X25519PublicKey();
  ext += {'\0', '\x2b', '\0', '\x02', '\x03', '\x04'};  // supported_versions: TLS 1.3
  PutBe16(hello, ext.size());
  hello += ext;
  // The length excludes the type and the length field itself, 4 bytes. With a 32-byte session id
  // the hello is 122 bytes long, so 118 is written.
  size_t bodyLen = hello.size() - 4;
  hello[1] = static_cast<char>(bodyLen >> 16 & 0xff);
  hello[2] = static_cast<char>(bodyLen >> 8 & 0xff);
  hello[3] = static_cast<char>(bodyLen & 0xff);
  size_t dataLen = 1024 + static_cast<uint8_t>(crypto::RandomBytes(1)[0]) * 8;
  Bytes answer = Record(0x16, hello) + Bytes{'\x14', '\x03', '\x03', '\0', '\x01', '\x01'} +
                 Record(0x17, crypto::RandomBytes(dataLen));
  // Has to be computed while the random is still zero, as the client zeroes it again to check the
  // result.
  Bytes mac = crypto::HmacSha256(key, Bytes(clientRandom) + answer);
  std::memcpy(answer.data() + kRandomAt, mac.data(), 32);
  return answer;
}

}  // namespace

MtproxyStream::MtproxyStream(Bytes secret, const std::map<int, int>* dcPorts, std::function<int64_t()> now)
    : dcPorts_(dcPorts), now_(std::move(now)) {
  uint8_t first = secret.empty() ? 0 : static_cast<uint8_t>(secret[0]);
  if (secret.size() > 17 && first == 0xee) {
    fakeTls_ = padded_ = true;
    key_ = secret.substr(1, 16);
  } else if (secret.size() == 17 && first == 0xdd) {
    padded_ = true;
    key_ = secret.substr(1);
  } else {
    key_ = secret;
  }
  state_ = fakeTls_ ? State::kHello : State::kRecords;
}

// Incomplete input is kept in in_ (as received) or stream_ (with the records taken off) until more
// arrives, and one call may pass through several states when a hello and records come together.
// Once closed, each further call just returns a step with close set.
MtproxyStream::Step MtproxyStream::FromClient(BytesView data) {
  Step step;
  auto refuse = [&](std::string why) {
    state_ = State::kClosed;
    step.close = true;
    step.reject = std::move(why);
    return step;
  };
  if (state_ == State::kClosed) {
    step.close = true;
    return step;
  }
  if (state_ == State::kRelay && !fakeTls_) {
    Bytes clear(data);
    decrypt_->Apply(clear.data(), clear.size());
    step.toDc = std::move(clear);
    return step;
  }
  in_.append(data);
  if (state_ == State::kHello) {
    if (in_.size() < 5) return step;
    if (in_[0] != 0x16 || in_[1] != 0x03 || in_[2] != 0x01) return refuse("not a TLS ClientHello");
    size_t len = Be16(in_, 3);
    if (in_.size() < 5 + len) return step;
    Bytes hello = in_.substr(0, 5 + len);
    in_.erase(0, 5 + len);
    // 76 bytes reach past the random, the session id length and a 32-byte id, so the reads below
    // stay inside hello.
    if (hello.size() < kRandomAt + 32 + 1 + 32) return refuse("ClientHello too short");
    Bytes random = hello.substr(kRandomAt, 32);
    std::memset(hello.data() + kRandomAt, 0, 32);
    Bytes mac = crypto::HmacSha256(key_, hello);
    size_t idLen = std::min<size_t>(static_cast<uint8_t>(hello[kRandomAt + 32]), 32);
    Bytes sessionId = hello.substr(kRandomAt + 33, idLen);
    // A hello that is not ours gets what the real site would send: a TLS answer that no
    // MTProxy key signed.
    auto foreign = [&](std::string why) {
      step.toClient = ServerAnswer(crypto::RandomBytes(16), random, sessionId);
      return refuse(std::move(why));
    };
    // The client sends the first 28 bytes of the HMAC as they are and its time XORed into the last
    // 4, so only 28 can be compared.
    if (std::memcmp(mac.data(), random.data(), 28) != 0) return foreign("ClientHello HMAC mismatch");
    uint32_t stamp = 0;
    for (int i = 0; i < 4; ++i) {
      // XOR with the computed HMAC brings the time back, lowest byte first: 10 0e 00 00 is 0x0e10
      // = 3600.
      stamp |= static_cast<uint32_t>(static_cast<uint8_t>(mac[28 + i] ^ random[28 + i])) << (8 * i);
    }
    int64_t skew = static_cast<int64_t>(stamp) - now_();
    if (skew > kTimeWindow || skew < -kTimeWindow) return foreign("ClientHello time outside the window");
    step.toClient = ServerAnswer(key_, random, sessionId);
    state_ = State::kRecords;
  }
  if (!fakeTls_) {
    stream_.append(in_);
    in_.clear();
    return TakeObfuscated(std::move(step));
  }
  // Records: one ChangeCipherSpec, then application data.
  size_t pos = 0;
  while (in_.size() - pos >= 5) {
    size_t len = Be16(in_, pos + 3);
    if (in_.size() - pos < 5 + len) break;
    BytesView body = BytesView(in_).substr(pos + 5, len);
    uint8_t type = static_cast<uint8_t>(in_[pos]);
    if (type == 0x14 && !ccsSeen_) {
      ccsSeen_ = true;
    } else if (type == 0x17) {
      stream_.append(body);
    } else {
      return refuse("unexpected TLS record");
    }
    pos += 5 + len;
  }
  in_.erase(0, pos);
  if (state_ == State::kRelay) {
    // stream_ is emptied as it is taken, since the cipher moves on with each byte and must see
    // every byte exactly once, in order.
    Bytes clear = std::exchange(stream_, Bytes());
    decrypt_->Apply(clear.data(), clear.size());
    step.toDc += clear;
    return step;
  }
  return TakeObfuscated(std::move(step));
}

MtproxyStream::Step MtproxyStream::TakeObfuscated(Step step) {
  if (stream_.size() < 64) return step;
  wire::AcceptedObfuscation header = wire::AcceptObfuscation(BytesView(stream_).substr(0, 64), BytesView(key_));
  decrypt_ = std::move(header.decrypt);
  encrypt_ = std::move(header.encrypt);
  Bytes clear = stream_.substr(64);
  decrypt_->Apply(clear.data(), clear.size());
  stream_.clear();
  const Bytes& tag = header.tag;
  if (header.transport == wire::TransportTag::kUnknown ||
      (padded_ && header.transport != wire::TransportTag::kPadded)) {
    state_ = State::kClosed;
    step.close = true;
    step.reject = "header does not decrypt to a transport tag (wrong secret?)";
    return step;
  }
  int16_t dc = header.dcId;
  step.dc = dc;
  auto port = dcPorts_->find(dc);
  if (port == dcPorts_->end()) {
    // Transport error -444 in the client's own framing, then close.
    Bytes error = Le32(4) + Le32(static_cast<uint32_t>(-444));
    step.toClient += FromDc(error);
    state_ = State::kClosed;
    step.close = true;
    step.reject = "unknown DC " + std::to_string(dc);
    return step;
  }
  step.connectTo = port->second;
  step.toDc = tag + clear;
  state_ = State::kRelay;
  return step;
}

Bytes MtproxyStream::FromDc(BytesView data) {
  Bytes out(data);
  encrypt_->Apply(out.data(), out.size());
  return fakeTls_ ? Records(out) : out;
}

MtproxyFront::MtproxyFront(Bytes secret, std::map<int, int> dcPorts, std::string dcHost, RequestLog* log,
                           std::string relayFrom)
    : secret_(std::move(secret)), dcPorts_(std::move(dcPorts)), dcHost_(std::move(dcHost)), log_(log),
      relayFrom_(std::move(relayFrom)) {}

MtproxyFront::~MtproxyFront() { Stop(); }

Status MtproxyFront::Start(const std::string& host) {
  os::Listener l = os::Listen(host, 0);
  if (l.failure == os::Listener::kAddress) return Error("mtproxy: not an IPv4 address: " + host);
  if (l.failure != os::Listener::kNone) {
    return Error(std::string(l.failure == os::Listener::kSocket ? "mtproxy: socket: " : "mtproxy: listen: ") +
                 os::ErrorText(l.error));
  }
  listener_ = std::move(l.socket);
  port_ = l.port;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void MtproxyFront::Stop() {
  // The exchange lets only the first call do the work, so the destructor may follow an explicit
  // Stop.
  if (stopping_.exchange(true)) return;
  if (listener_.valid()) os::Shutdown(listener_);
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.Close();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (const os::Socket* socket : open_) os::Shutdown(*socket);
    // Moved out so that the joins below run without mu_; Serve takes that lock when it ends, and
    // joining under it would deadlock. The accept thread is already joined, so no thread is added
    // after this.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void MtproxyFront::AcceptLoop() {
  while (!stopping_) {
    bool retry = false, busy = false;
    os::Socket socket = os::Accept(listener_, &retry, &busy);
    if (!socket.valid()) {
      if (retry && !busy && !stopping_) continue;
      return;
    }
    os::SetNoDelay(socket);
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
  }
}

void MtproxyFront::Serve(os::Socket client) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  MtproxyStream stream(secret_, &dcPorts_, now);
  os::Socket dc;
  {
    std::lock_guard lock(mu_);
    // Checked under mu_ because Stop sets stopping_ before it takes the lock: either this sees the
    // flag or Stop finds the socket in open_ and shuts it down.
    if (stopping_) return;
    open_.push_back(&client);
  }
  auto send = [](const os::Socket& to, BytesView b) { return os::SendAll(to, b.data(), b.size()); };
  char buf[64 * 1024];
  while (!stopping_) {
    os::PollItem items[2] = {{client.handle(), os::kReadable, 0}, {dc.handle(), os::kReadable, 0}};
    int err = 0;
    int n = os::Poll({items, dc.valid() ? 2u : 1u}, -1, &err);
    if (n < 0) break;
    if (n == 0) continue;  // a signal
    if (items[0].got) {
      os::Transfer t = os::Receive(client, buf, sizeof buf);
      if (t.kind != os::Transfer::kDone || t.bytes == 0) break;
      MtproxyStream::Step step = stream.FromClient(BytesView(buf, t.bytes));
      if (!step.reject.empty()) {
        nlohmann::ordered_json line{{"event", "mtproxy_reject"}, {"reason", step.reject}};
        if (step.dc) line["dc"] = step.dc;
        log_->Write(line);
      }
      if (step.connectTo) {
        log_->Write({{"dc", step.dc}, {"event", "mtproxy"}});
        int connectErr = 0;
        dc = os::ConnectBlocking(dcHost_, *step.connectTo, relayFrom_, &connectErr);
        if (!dc.valid()) break;
        std::lock_guard lock(mu_);
        open_.push_back(&dc);
      }
      // Sent before close is looked at, so a refused client still gets its answer or error frame.
      if (!step.toClient.empty() && !send(client, step.toClient)) break;
      if (!step.toDc.empty() && (!dc.valid() || !send(dc, step.toDc))) break;
      if (step.close) break;
    }
    if (dc.valid() && items[1].got) {
      os::Transfer t = os::Receive(dc, buf, sizeof buf);
      if (t.kind != os::Transfer::kDone || t.bytes == 0) break;
      if (!send(client, stream.FromDc(BytesView(buf, t.bytes)))) break;
    }
  }
  // open_ points at these two locals, so they must leave the list before the function returns;
  // removing dc does nothing if it was never added.
  std::lock_guard lock(mu_);
  open_.remove(&client);
  open_.remove(&dc);
}

}  // namespace qp::sandbox
