// Test-only: a minimal MTProto client that drives the sandbox either in process (a Connection
// fed directly) or over TCP, so tests can speak the protocol without the program's client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "crypto/crypto.h"
#include "faults.h"
#include "fixture.h"
#include "request.h"
#include "request_log.h"
#include "api.h"
#include "tl/names.h"
#include "tl/ids.h"
#include "tl/tl.h"
#include "wire.h"
#include "wire/container.h"
#include "wire/dh_params.h"
#include "wire/envelope.h"
#include "wire/msg_id.h"
#include "wire/obfuscation.h"
#include "wire/transport_error.h"
#include "world.h"

namespace qp::sandbox::testing {

// Carries transport payloads to a data centre and back.
class Pipe {
 public:
  virtual ~Pipe() = default;
  virtual void Send(BytesView payload) = 0;
  virtual std::optional<Bytes> Receive() = 0;  // nullopt: nothing more (closed or empty)
};

// A Connection driven directly; remembers the last step for delay/close checks.
class LocalPipe : public Pipe {
 public:
  explicit LocalPipe(const DcContext& ctx) : conn_(ctx) {}
  // Runs the Connection at once in the caller's thread and queues its answers together. Delays are
  // not waited for; a test reads them from last(), which holds the latest step.
  void Send(BytesView payload) override {
    last_ = conn_.OnPayload(payload);
    for (const auto& o : last_.out) inbox_.push_back(o.payload);
    closed_ = closed_ || last_.close;
  }
  std::optional<Bytes> Receive() override {
    if (inbox_.empty()) return std::nullopt;
    Bytes b = std::move(inbox_.front());
    inbox_.pop_front();
    return b;
  }
  const Step& last() const { return last_; }
  bool closed() const { return closed_; }

 private:
  Connection conn_;
  std::deque<Bytes> inbox_;
  Step last_;
  bool closed_ = false;
};

// Intermediate framing over a loopback TCP connection. Reads give up after 10 s so that a
// broken server fails the test instead of hanging it.
class TcpPipe : public Pipe {
 public:
  // The transport tag must be the first bytes on the stream, as it tells the server which framing
  // follows. A failed connect shows in ok() and makes later writes do nothing.
  explicit TcpPipe(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) WriteRaw(wire::TransportTagBytes(wire::TransportTag::kIntermediate));
  }
  ~TcpPipe() override { ::close(fd_); }
  bool ok() const { return ok_; }
  // Once a write fails or is cut short, ok_ stays false and nothing more is sent. MSG_NOSIGNAL
  // turns a write to a closed connection into an error; otherwise SIGPIPE would end the test
  // binary.
  void WriteRaw(BytesView b) { ok_ = ok_ && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // Length and payload go in one write: a payload of 40 bytes is sent as 28 00 00 00 and then the
  // 40 bytes.
  void Send(BytesView payload) override { WriteRaw(Le32(static_cast<uint32_t>(payload.size())) + Bytes(payload)); }
  std::optional<Bytes> Receive() override {
    Bytes len = Read(4);
    if (len.size() != 4) return std::nullopt;
    uint32_t n = ReadLe32(len, 0);
    if (n > (1u << 24)) return std::nullopt;
    Bytes body = Read(n);
    if (body.size() != n) return std::nullopt;
    return body;
  }
  // True when the server closed the connection (read returns end of stream).
  bool PeerClosed() { return Read(1).empty(); }

 private:
  // Returns fewer than n bytes on end of stream, error or timeout, so callers compare the size.
  // The ten seconds run anew for each poll, not once for the whole read.
  Bytes Read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return out;
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return out;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  int fd_ = -1;
  bool ok_ = false;
};

struct Message {
  int64_t msgId = 0;
  int32_t seqNo = 0;
  Bytes body;
  // The TL constructor id that opens the body; a body under four bytes gives 0 rather than a read
  // past its end.
  uint32_t id() const { return body.size() >= 4 ? ReadLe32(body, 0) : 0; }
};

using tl::ids::kRpcResult;
using tl::ids::kRpcError;
using tl::ids::kGzipPacked;
using tl::ids::kMsgContainer;
using tl::ids::kNewSessionCreated;
using tl::ids::kBadMsgNotification;
using tl::ids::kBadServerSalt;
using tl::ids::kPong;
using tl::ids::kMsgsAck;

// Holds one auth key, salt and session over a Pipe it does not own, which must outlive it.
// Handshake or UseKey has to supply the key before Send or Invoke. Invoke neither resends a
// request nor adopts a new salt: a bad_server_salt just lands in seen(), and set_salt is there for
// the test to react.
class MtClient {
 public:
  MtClient(Pipe& pipe, int32_t dc, const crypto::RsaPublicKey& pub) : pipe_(pipe), dc_(dc), pub_(pub) {
    sessionId_ = RandomLong();
  }

  // Client msg_ids; `shiftSeconds` moves one id off the clock (it is not remembered).
  int64_t NextMsgId(int64_t shiftSeconds = 0) {
    int64_t now = wire::SystemUnixNanos();
    // A shift of -400 gives an id 400 seconds old. It bypasses msgIds_, so the next normal id is
    // not affected.
    if (shiftSeconds != 0) return wire::MsgIdForTime(now + shiftSeconds * 1'000'000'000);
    return msgIds_.Next(now);
  }

  void SendPlain(BytesView body) { pipe_.Send(wire::EncodePlainMessage(NextMsgId(), body)); }
  Result<Bytes> ReceivePlain() {
    auto p = pipe_.Receive();
    if (!p) return Error("no answer");
    if (auto code = wire::DecodeTransportError(*p)) return wire::TransportError(*code);
    auto plain = wire::DecodePlainMessage(*p);
    if (!plain) return Error("bad plain message");
    if ((plain->msgId & 3) != 1) return Error("server msg_id not 1 mod 4");
    return Bytes(plain->body);
  }

  // The whole key exchange; `retries` counts dh_gen_retry answers seen.
  Status Handshake(int* retries = nullptr) {
    // The steps fill x in turn and each needs the values of the one before; QP_TRY leaves at the
    // first failure, with the old key and salt still in place.
    KeyExchange x;
    QP_TRY(RequestPq(x));
    QP_TRY(RequestDhParams(x));
    return SetClientDhParams(x, retries);
  }

  void UseKey(Bytes key, int64_t salt) {
    authKey_ = std::move(key);
    salt_ = salt;
  }
  const Bytes& authKey() const { return authKey_; }
  int64_t salt() const { return salt_; }
  void set_salt(int64_t s) { salt_ = s; }
  int64_t sessionId() const { return sessionId_; }
  // The sequence count starts over because it belongs to the session; the key, salt and msg_id
  // clock carry on.
  void NewSession() {
    sessionId_ = RandomLong();
    contentSent_ = 0;
  }

  // Sends one message; returns its msg_id.
  int64_t Send(BytesView body, bool content = true, std::optional<int64_t> msgId = std::nullopt) {
    int64_t id = msgId ? *msgId : NextMsgId();
    // Content messages get odd numbers and advance the count, others get even ones and do not: two
    // requests and then an ack are numbered 1, 3 and 4.
    int32_t seq = content ? 2 * contentSent_++ + 1 : 2 * contentSent_;
    SendRawMessage(id, seq, body);
    return id;
  }
  // Takes id and sequence number as given and leaves the counters alone, so a test can send wrong
  // ones on purpose.
  void SendRawMessage(int64_t msgId, int32_t seqNo, BytesView body) {
    Bytes plain = wire::EncodeInnerMessage(salt_, sessionId_, msgId, seqNo, body,
                                     crypto::RandomBytes(wire::MinPadding(body.size())));
    // The last argument is MTProto's key offset by direction: 0 from client to server, 8 for the
    // way back, as in Receive.
    pipe_.Send(crypto::EncryptMessage(authKey_, plain, 0));
  }

  // One packet from the server, containers expanded. Errors: transport errors, bad packets.
  Result<std::vector<Message>> Receive() {
    auto p = pipe_.Receive();
    if (!p) return Error("no answer");
    if (auto code = wire::DecodeTransportError(*p)) return wire::TransportError(*code);
    auto plain = crypto::DecryptMessage(authKey_, *p, 8);
    if (!plain) return Error("decrypt: " + plain.error().text);
    auto inner = wire::DecodeInnerMessage(*plain);
    if (!inner) return Error("decrypt: " + inner.error().text);
    if (inner->sessionId != sessionId_) return Error("wrong session");
    // MTProto server ids are odd; an even one would be a client's.
    if ((inner->msgId & 1) == 0) return Error("even server msg_id");
    Message m{inner->msgId, inner->seqNo, Bytes(inner->body)};
    std::vector<Message> out;
    // A plain message and a container come back alike as a list; the container's own id and
    // sequence number are dropped.
    if (m.id() == kMsgContainer) {
      auto messages = wire::ParseContainer(m.body);
      if (!messages) return Error(messages.error().text);
      for (wire::Message& i : *messages) out.push_back({i.msgId, i.seqNo, std::move(i.body)});
    } else {
      out.push_back(std::move(m));
    }
    return out;
  }

  // Sends `request` (already wrapped as wanted) and waits for its rpc_result. The result is
  // decoded as `resultType`; an rpc_error comes back as an Error carrying its code and text.
  Result<tl::Value> Invoke(const tl::Object& request, std::string_view resultType) {
    auto bytes = tl::Encode(request);
    if (!bytes) return Error("encode: " + bytes.error().text);
    return InvokeRaw(*bytes, resultType);
  }
  Result<tl::Value> InvokeRaw(BytesView request, std::string_view resultType) {
    int64_t id = Send(request);
    // The bound turns a lost result into an error; acks, new session notices and updates may come
    // first and count towards the 8 packets.
    for (int packets = 0; packets < 8; ++packets) {
      auto msgs = Receive();
      QP_TRY(msgs);
      for (auto& m : *msgs) {
        // Recorded before the filter, so tests can look through seen() for what arrived beside the
        // result. Messages after the result in the same container are not recorded.
        seen_.push_back(m);
        // An rpc_result is its 4-byte id, the 8-byte msg_id of the request and then the result at
        // byte 12. Results for other requests are skipped.
        if (m.id() != kRpcResult || ReadLe64(m.body, 4) != id) continue;
        BytesView result = BytesView(m.body).substr(12);
        if (ReadLe32(result, 0) == kRpcError) {
          tl::Reader r(result.substr(4));
          int32_t code = *r.Int();
          Bytes text = *r.String();
          RpcErrorInfo info;
          info.code = code;
          info.message = text;
          return Error(std::to_string(code) + " " + text, info);
        }
        return tl::Decode(result, resultType);
      }
    }
    return Error("no rpc_result");
  }
  // Every message received so far by Invoke.
  std::vector<Message>& seen() { return seen_; }

 private:
  // What the steps of the key exchange pass on.
  struct KeyExchange {
    // newNonce is the secret of the exchange: it leaves the client only inside the RSA-encrypted
    // data, and the temporary AES key, the salt and the new_nonce hashes derive from it.
    Bytes nonce, serverNonce, newNonce, pqBytes;
    std::pair<uint64_t, uint64_t> pq;  // the factors
    crypto::TmpAes tmp;
    int32_t g = 0;
    Bytes prime, gA;
  };

  // req_pq_multi -> resPQ: the server nonce and pq, factorized; the server must offer our key.
  Status RequestPq(KeyExchange& x) {
    x.nonce = crypto::RandomBytes(16);
    tl::Writer req;
    req.UInt(tl::ids::kReqPqMulti);
    req.Raw(x.nonce);
    SendPlain(req.buffer());
    auto res = ReceivePlain();
    QP_TRY(res);
    tl::Reader r(*res);
    if (*r.UInt() != tl::ids::kResPQ || *r.Raw(16) != x.nonce) return Error("bad resPQ");
    x.serverNonce = *r.Raw(16);
    x.pqBytes = *r.String();
    (void)r.UInt();
    int32_t nfp = *r.Int();
    bool found = false;
    // Once found is true, the || reads no more of the list; that does not matter, as nothing
    // behind the list is parsed.
    for (int i = 0; i < nfp; ++i) found = found || *r.Long() == pub_.fingerprint;
    if (!found) return Error("key fingerprint not found");
    uint64_t pq = 0;
    // Big endian: the bytes 01 02 give 1 * 256 + 2 = 258.
    for (unsigned char c : x.pqBytes) pq = pq << 8 | c;
    auto pqf = crypto::FactorizePq(pq);
    if (!pqf) return Error("factorize");
    x.pq = *pqf;
    return {};
  }

  // req_DH_params -> server_DH_params_ok: the decrypted and checked g, dh_prime and g_a.
  Status RequestDhParams(KeyExchange& x) {
    x.newNonce = crypto::RandomBytes(32);
    tl::Writer inner;
    inner.UInt(tl::ids::kPQInnerDataDc);
    inner.String(x.pqBytes);
    inner.String(BigEndian(x.pq.first));
    inner.String(BigEndian(x.pq.second));
    inner.Raw(x.nonce);
    inner.Raw(x.serverNonce);
    inner.Raw(x.newNonce);
    inner.Int(dc_);
    auto enc = crypto::RsaPad(inner.buffer(), pub_);
    if (!enc) return Error("rsa pad");
    tl::Writer dh;
    dh.UInt(tl::ids::kReqDHParams);
    dh.Raw(x.nonce);
    dh.Raw(x.serverNonce);
    dh.String(BigEndian(x.pq.first));
    dh.String(BigEndian(x.pq.second));
    dh.Long(pub_.fingerprint);
    dh.String(*enc);
    SendPlain(dh.buffer());
    auto ok = ReceivePlain();
    QP_TRY(ok);
    tl::Reader okr(*ok);
    if (*okr.UInt() != tl::ids::kServerDHParamsOk) return Error("no server_DH_params_ok");
    (void)okr.Raw(32);
    Bytes encAnswer = *okr.String();
    x.tmp = crypto::DeriveTmpAes(x.newNonce, x.serverNonce);
    Bytes answer;
    if (crypto::OpenDhInnerData(encAnswer, x.tmp, answer) != crypto::DhInnerFault::kNone) {
      return Error("cannot decrypt the answer");
    }
    // The answer opens with a 20-byte SHA-1 of the data, followed by the data and then padding.
    tl::Reader ar(BytesView(answer).substr(20));
    if (*ar.UInt() != tl::ids::kServerDHInnerData) return Error("no server_DH_inner_data");
    (void)ar.Raw(32);
    x.g = *ar.Int();
    x.prime = *ar.String();
    x.gA = *ar.String();
    (void)ar.Int();
    // The hash check has to wait until here: padding follows the data, whose true length,
    // ar.Position(), is known only after parsing.
    if (crypto::CheckDhInnerData(answer, ar.Position()) != crypto::DhInnerFault::kNone) return Error("answer hash");
    if (auto st = crypto::CheckDhParams(x.prime, x.g); !st) return Error("dh params: " + st.error().text);
    if (auto st = crypto::CheckDhValue(x.gA, x.prime); !st) return Error("g_a: " + st.error().text);
    return {};
  }

  // set_client_DH_params until dh_gen_ok (the key and salt are then taken), at most 4 times.
  Status SetClientDhParams(const KeyExchange& x, int* retries) {
    Bytes retryId(8, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      // A new b on each attempt; the old one would yield the same key, which the server has just
      // rejected.
      Bytes b = crypto::RandomBytes(256);
      Bytes gB = crypto::PadBig(crypto::ModPow(Bytes(1, static_cast<char>(x.g)), b, x.prime), 256);
      tl::Writer cd;
      cd.UInt(tl::ids::kClientDHInnerData);
      cd.Raw(x.nonce);
      cd.Raw(x.serverNonce);
      cd.Raw(retryId);
      cd.String(gB);
      SendPlain(wire::EncodeDhParams(tl::ids::kSetClientDHParams, x.nonce, x.serverNonce,
                                     *crypto::SealDhInnerData(cd.buffer(), x.tmp, crypto::RandomBytes)));
      auto gen = ReceivePlain();
      QP_TRY(gen);
      // g_a^b equals the server's g_b^a. Padding keeps the key at 256 bytes when the number has
      // leading zeros.
      Bytes key = crypto::PadBig(crypto::ModPow(x.gA, b, x.prime), 256);
      uint32_t id = ReadLe32(*gen, 0);
      // Both replies carry an id of 4 bytes and two nonces of 16, so the hash starts at 4 + 16 +
      // 16 = 36.
      Bytes hash = gen->substr(36, 16);
      if (id == tl::ids::kDhGenOk) {
        // The hash shows that the server reached the same key, and the number in it separates ok
        // (1) from retry (2). The members are set after this check.
        if (hash != crypto::NewNonceHash(x.newNonce, key, 1)) return Error("new_nonce_hash1");
        authKey_ = key;
        salt_ = crypto::InitialSalt(x.newNonce, x.serverNonce);
        return {};
      }
      if (id != tl::ids::kDhGenRetry) return Error("dh_gen_fail");
      if (hash != crypto::NewNonceHash(x.newNonce, key, 2)) return Error("new_nonce_hash2");
      // Added to, not reset: the caller sets the counter to zero.
      if (retries) ++*retries;
      retryId = crypto::AuthKeyAuxHash(key);
    }
    return Error("too many retries");
  }

  Pipe& pipe_;
  int32_t dc_;
  crypto::RsaPublicKey pub_;
  Bytes authKey_;
  int64_t salt_ = 0;
  int64_t sessionId_ = 0;
  wire::MsgIdClock msgIds_;
  int32_t contentSent_ = 0;
  std::vector<Message> seen_;
};

// The first request of a connection as the program sends it.
inline tl::Object Wrapped(tl::Object query) {
  // Built from the inside out: initConnection holds the query, invokeWithLayer holds that, and
  // invokeWithoutUpdates is outermost.
  tl::Object init(tl::names::kInitConnection);
  init.Set(tl::fields::kApiId, tl::Value(int32_t{17}))
      .Set(tl::fields::kDeviceModel, tl::Value("test"))
      .Set(tl::fields::kSystemVersion, tl::Value("linux"))
      .Set(tl::fields::kAppVersion, tl::Value("1.0"))
      .Set(tl::fields::kSystemLangCode, tl::Value("en"))
      .Set(tl::fields::kLangPack, tl::Value(""))
      .Set(tl::fields::kLangCode, tl::Value("en"))
      .Set(tl::fields::kQuery, tl::Value(std::move(query)));
  tl::Object layer(tl::names::kInvokeWithLayer);
  layer.Set(tl::fields::kLayer, tl::Value(int32_t{200})).Set(tl::fields::kQuery, tl::Value(std::move(init)));
  tl::Object outer(tl::names::kInvokeWithoutUpdates);
  outer.Set(tl::fields::kQuery, tl::Value(std::move(layer)));
  return outer;
}

}  // namespace qp::sandbox::testing

namespace qp::sandbox::testing {

// A world over a fixture (the default one unless named) with five data centres (ports are
// nominal) and one RSA key shared by every test of the binary.
struct TestEnv {
  // A function-local static is made on first use, and C++ initialises it once even with several
  // threads; generating a 2048-bit key for each test would be slow.
  static const crypto::RsaPrivateKey& Key() {
    static const crypto::RsaPrivateKey kKey = crypto::GenerateRsaKey(2048);
    return kKey;
  }
  // Declaration order matters: world and api are given pointers or references to members above
  // them, so they are built later and destroyed first.
  RequestLog log;
  Faults faults;
  std::unique_ptr<World> world;
  std::unique_ptr<Api> api;

  explicit TestEnv(const char* fixturePath = QP_SANDBOX_FIXTURE) {
    auto fixture = LoadFixture(fixturePath);
    if (!fixture) throw std::runtime_error(fixture.error().text);
    faults.SetLog(&log);
    world = std::make_unique<World>(std::move(*fixture), &log, &faults);
    std::vector<DcAddress> dcs;
    // Ports 40001 to 40005 are just listed; nothing here listens on them.
    for (int32_t dc = 1; dc <= 5; ++dc) dcs.push_back({dc, "127.0.0.1", 40000 + dc});
    world->SetDcs(dcs);
    api = std::make_unique<Api>(*world);
  }
  // The context points into this object, so connections made from it must not outlive the
  // environment.
  DcContext Dc(int32_t dc) { return DcContext{dc, world.get(), api.get(), &Key()}; }
  void AddFault(std::string name, std::string method = {}, int64_t count = 1) {
    FaultRule r;
    r.fault = std::move(name);
    r.method = std::move(method);
    r.count = count;
    faults.Add(r);
  }
  void AddFault(FaultRule r) { faults.Add(std::move(r)); }
};

// A client with a fresh key on `dc` of `env`, in process.
struct LocalClient {
  // Declared before client, which keeps a reference to it: members are built in this order.
  LocalPipe pipe;
  MtClient client;
  LocalClient(TestEnv& env, int32_t dc) : pipe(env.Dc(dc)), client(pipe, dc, TestEnv::Key().pub) {}
};

}  // namespace qp::sandbox::testing
