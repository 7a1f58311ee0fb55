/*
 * Negotiates an authorization key by Diffie-Hellman, one message body at a time. Start() gives the
 * first request, and Handle() passes each answer to the step that state_ names, which checks it
 * and returns the next request or an error. The steps hand values on through the members: the
 * nonces tie the answers to this exchange, and new_nonce, sent only under RSA, yields the
 * temporary AES key and the hashes that show the server could read it. A retry goes back to
 * ClientDH and a failure to Start, both a limited number of times.
 */
#include "mtproto/key_exchange.h"

#include <mutex>
#include <set>
#include <utility>

#include "tl/ids.h"
#include "wire/endian.h"
#include "tl/tl.h"
#include "wire/dh_params.h"

namespace qp::mtproto {

using namespace tl::ids;  // the constructor ids encoded by hand
using wire::PutUInt;
using wire::ReadLong;
namespace {

using wire::BigEndian;

// The fourth restart and the sixth dh_gen_retry are refused. Neither counter is reset, so the five
// retries cover the whole exchange, restarts included.
constexpr int kMaxRestarts = 3;
constexpr int kMaxRetries = 5;
constexpr size_t kMaxFingerprints = 64;

Error Fail(std::string_view what) { return Error("key exchange: " + std::string(what)); }

// CheckDhParams, remembering the parameters that passed in this process.
Status CheckDhParamsCached(const Bytes& p, int32_t g) {
  // Keyed by prime and g together, because the check covers both. Failures are not stored, so a
  // refused pair is checked again next time.
  static std::mutex mu;
  static std::set<std::pair<Bytes, int32_t>> verified;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (verified.count({p, g})) return Status::Ok();
  }
  // Runs without the lock, so that one costly check does not hold up other threads. Two threads
  // may then check the same pair, and the second insert changes nothing.
  Status s = crypto::CheckDhParams(p, g);
  if (!s) return s;
  std::lock_guard<std::mutex> lock(mu);
  verified.insert({p, g});
  return Status::Ok();
}

// Reads the two fields every answer starts with after its id: nonce and server_nonce.
Status ReadNonces(tl::Reader& r, const Bytes& nonce, const Bytes& serverNonce) {
  auto n = r.Raw(16);
  auto sn = r.Raw(16);
  if (!n || !sn) return Fail("truncated answer");
  if (*n != nonce) return Fail("nonce mismatch");
  if (*sn != serverNonce) return Fail("server_nonce mismatch");
  return Status::Ok();
}

}  // namespace

KeyExchange::KeyExchange(std::vector<crypto::RsaPublicKey> serverKeys, int32_t dc,
                         UnixClock clock, ExchangeRandom random)
    : keys_(std::move(serverKeys)), dc_(dc), clock_(clock ? std::move(clock) : SystemUnixNanos),
      random_(std::move(random)) {}

// The draws that shape the requests pass through here, so an injected source can fix each request
// byte for byte.
Bytes KeyExchange::Random(size_t n, std::string_view what) {
  if (random_) return random_(n, what);
  return crypto::RandomBytes(n);
}

Bytes KeyExchange::Start() {
  nonce_ = Random(16, "nonce");
  state_ = State::kResPQ;
  Bytes out;
  PutUInt(out, kReqPqMulti);
  out.append(nonce_);
  return out;
}

// The old nonces, DH values and pending key may stay in place: the steps after Start() overwrite
// them before they use them.
Result<Bytes> KeyExchange::Restart() {
  if (++restarts_ > kMaxRestarts) return Fail("the server failed the exchange too often");
  return Start();
}

Result<Bytes> KeyExchange::Handle(BytesView answer) {
  switch (state_) {
    case State::kResPQ: return OnResPQ(answer);
    case State::kServerDH: return OnServerDH(answer);
    case State::kDhGen: return OnDhGen(answer);
    // Reached before Start() and once the key is done.
    default: return Fail("unexpected answer");
  }
}

Result<Bytes> KeyExchange::OnResPQ(BytesView answer) {
  tl::Reader r(answer);
  auto id = r.UInt();
  if (!id || *id != kResPQ) return Fail("expected resPQ");
  auto n = r.Raw(16);
  auto sn = r.Raw(16);
  auto pq = r.String();
  auto vec = r.UInt();
  auto count = r.Int();
  if (!n || !sn || !pq || !vec || !count || *vec != kVector) return Fail("malformed resPQ");
  if (*n != nonce_) return Fail("nonce mismatch");
  if (*count < 0 || static_cast<size_t>(*count) > kMaxFingerprints) return Fail("malformed resPQ");
  const crypto::RsaPublicKey* key = nullptr;
  int64_t fingerprint = 0;
  // The first fingerprint in the server's order that matches one of our keys wins. The loop still
  // reads on, so a list shorter than its count is refused.
  for (int32_t i = 0; i < *count; ++i) {
    auto fp = r.Long();
    if (!fp) return Fail("malformed resPQ");
    for (const auto& k : keys_) {
      if (!key && k.fingerprint == *fp) {
        key = &k;
        fingerprint = *fp;
      }
    }
  }
  if (!key) return Error(ErrorKind::kNoServerKey, "key fingerprint not found");
  serverNonce_ = std::move(*sn);

  uint64_t pqValue = 0;
  if (pq->empty() || pq->size() > 8) return Fail("pq out of range");
  // pq is big-endian: the bytes 01 0f give (1 << 8) | 15 = 271. Where char is signed, a byte such
  // as 0xed would be sign-extended without the cast and set all the higher bits.
  for (char c : *pq) pqValue = (pqValue << 8) | static_cast<uint8_t>(c);
  if (pqValue >> 63) return Fail("pq out of range");
  auto factors = crypto::FactorizePq(pqValue);
  QP_TRY(factors, "key exchange");
  Bytes p = BigEndian(factors->first);
  Bytes q = BigEndian(factors->second);

  newNonce_ = Random(32, "new_nonce");
  tl::Writer inner;
  inner.UInt(kPQInnerDataDc);
  inner.String(*pq);
  inner.String(p);
  inner.String(q);
  inner.Raw(nonce_);
  inner.Raw(serverNonce_);
  inner.Raw(newNonce_);
  inner.Int(dc_);

  crypto::RsaPadRandom padRandom;
  padRandom.padding = [this](size_t len) { return Random(len, "rsa_padding"); };
  padRandom.tempKey = [this] { return Random(32, "temp_key"); };
  auto encrypted = crypto::RsaPad(inner.buffer(), *key, &padRandom);
  QP_TRY(encrypted, "key exchange");

  tl::Writer w;
  w.UInt(kReqDHParams);
  w.Raw(nonce_);
  w.Raw(serverNonce_);
  w.String(p);
  w.String(q);
  w.Long(fingerprint);
  w.String(*encrypted);
  // The state moves on only once the request is complete, so an error above leaves it at kResPQ.
  state_ = State::kServerDH;
  return w.Take();
}

Result<Bytes> KeyExchange::OnServerDH(BytesView answer) {
  tl::Reader r(answer);
  auto id = r.UInt();
  if (!id) return Fail("truncated answer");
  if (*id == kServerDHParamsFail) {
    QP_TRY(ReadNonces(r, nonce_, serverNonce_));
    auto hash = r.Raw(16);
    // The hash is the last 16 of the 20 SHA-1 bytes of new_nonce, so a sender that does not know
    // new_nonce cannot make the exchange start over.
    if (!hash || *hash != crypto::Sha1(newNonce_).substr(4, 16)) {
      return Fail("server_DH_params_fail with a wrong new_nonce_hash");
    }
    return Restart();
  }
  if (*id != kServerDHParamsOk) return Fail("expected server_DH_params");
  QP_TRY(ReadNonces(r, nonce_, serverNonce_));
  auto encrypted = r.String();
  if (!encrypted) return Fail("encrypted_answer is not a multiple of 16 bytes");
  crypto::TmpAes tmp = crypto::DeriveTmpAes(newNonce_, serverNonce_);
  Bytes plain;
  crypto::DhInnerFault opened = crypto::OpenDhInnerData(*encrypted, tmp, plain);
  if (opened == crypto::DhInnerFault::kBadLength) return Fail("encrypted_answer is not a multiple of 16 bytes");
  // Kept for ClientDH, which encrypts each of its attempts with it.
  tmp_ = std::move(tmp);
  if (opened != crypto::DhInnerFault::kNone) return Fail("cannot decrypt the DH answer");

  // plain holds a 20-byte SHA-1, then the data, then padding.
  BytesView body = BytesView(plain).substr(20);
  tl::Reader in(body);
  auto innerId = in.UInt();
  if (!innerId || *innerId != kServerDHInnerData) return Fail("expected server_DH_inner_data");
  QP_TRY(ReadNonces(in, nonce_, serverNonce_));
  auto g = in.Int();
  auto prime = in.String();
  auto gA = in.String();
  auto serverTime = in.Int();
  if (!g || !prime || !gA || !serverTime) return Fail("malformed server_DH_inner_data");
  // Where the data ends is known only after its fields are read, so the check of hash and padding
  // has to follow the parsing. None of these fields is stored before it passes.
  switch (crypto::CheckDhInnerData(plain, in.Position())) {
    case crypto::DhInnerFault::kNone: break;
    case crypto::DhInnerFault::kTooMuchPadding: return Fail("server_DH_inner_data padding too long");
    default: return Fail("hash of server_DH_inner_data mismatch");
  }

  QP_TRY(CheckDhParamsCached(*prime, *g), "key exchange");
  QP_TRY(crypto::CheckDhValue(*gA, *prime), "key exchange: g_a");
  g_ = *g;
  dhPrime_ = std::move(*prime);
  gA_ = std::move(*gA);
  // In nanoseconds: a server time of 1000 s against a local clock at 998.5 s gives 1'500'000'000.
  // The cast comes first because the product does not fit in 32 bits.
  result_.timeOffsetNanos = static_cast<int64_t>(*serverTime) * 1'000'000'000 - clock_();
  // Zero marks the first attempt; after a dh_gen_retry, OnDhGen puts part of a hash of the refused
  // key here.
  retryId_ = 0;
  return ClientDH();
}

// Runs once per attempt. The prime, g, g_a and tmp_ stay the same, while a new b gives a new g_b
// and so another key.
Result<Bytes> KeyExchange::ClientDH() {
  b_ = Random(256, "b");
  Bytes gBytes = BigEndian(static_cast<uint64_t>(g_));
  Bytes gB = crypto::PadBig(crypto::ModPow(gBytes, b_, dhPrime_), 256);
  QP_TRY(crypto::CheckDhValue(gB, dhPrime_), "key exchange: g_b");
  // PrepareKey does nothing while a key is present, so without this a retry would be checked
  // against the key of the previous b.
  pendingKey_.clear();

  tl::Writer inner;
  inner.UInt(kClientDHInnerData);
  inner.Raw(nonce_);
  inner.Raw(serverNonce_);
  inner.Long(retryId_);
  inner.String(gB);
  auto encrypted = crypto::SealDhInnerData(inner.buffer(), tmp_, [this](size_t n) { return Random(n, "padding"); });
  QP_TRY(encrypted, "key exchange");

  state_ = State::kDhGen;
  return wire::EncodeDhParams(kSetClientDHParams, nonce_, serverNonce_, *encrypted);
}

// Harmless in other states and when repeated. It takes no lock, so it must not run at the same
// time as Handle.
void KeyExchange::PrepareKey() {
  if (state_ != State::kDhGen || !pendingKey_.empty()) return;
  pendingKey_ = crypto::PadBig(crypto::ModPow(gA_, b_, dhPrime_), 256);
}

Result<Bytes> KeyExchange::OnDhGen(BytesView answer) {
  PrepareKey();
  tl::Reader r(answer);
  auto id = r.UInt();
  if (!id) return Fail("truncated answer");
  // n goes into the hash, so changing the id of an answer does not turn a retry into an ok. The
  // hash also covers the pending key, so a match shows that both sides computed the same one.
  uint8_t n = 0;
  if (*id == kDhGenOk) n = 1;
  if (*id == kDhGenRetry) n = 2;
  if (*id == kDhGenFail) n = 3;
  if (n == 0) return Fail("expected dh_gen_ok, dh_gen_retry or dh_gen_fail");
  QP_TRY(ReadNonces(r, nonce_, serverNonce_));
  auto hash = r.Raw(16);
  if (!hash || *hash != crypto::NewNonceHash(newNonce_, pendingKey_, n)) {
    return Fail("new_nonce_hash mismatch");
  }
  if (n == 1) {
    // The secret exponent has no use once the key is agreed. The empty body returned below means
    // that nothing is left to send.
    b_.clear();
    result_.authKey = std::move(pendingKey_);
    result_.salt = crypto::InitialSalt(newNonce_, serverNonce_);
    state_ = State::kDone;
    return Bytes();
  }
  if (n == 3) return Restart();
  if (++retries_ > kMaxRetries) return Fail("too many dh_gen_retry answers");
  // Has to come before ClientDH, which clears pendingKey_. The first 8 bytes of the hash tell the
  // server which key the new attempt follows.
  Bytes aux = crypto::AuthKeyAuxHash(pendingKey_);
  retryId_ = ReadLong(aux.data());
  return ClientDH();
}

}  // namespace qp::mtproto
