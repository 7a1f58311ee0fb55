/*
 * Answers a client's key exchange as the server, one request body in and one reply body out.
 * Handle picks the step by the leading constructor id, and state_ moves from kStart through
 * kPqSent and kDhSent to kDone as the steps succeed. The first step stores the nonces and factors,
 * the second the client's new nonce, the prime and the secret exponent, and the third combines
 * them into the authorization key. Later steps check what they receive against these stored
 * values, so the requests must come in that order.
 */
#include "handshake.h"

#include <cstring>

#include "common/hex.h"
#include "tl/ids.h"
#include "tl/tl.h"
#include "wire.h"
#include "wire/dh_params.h"

namespace qp::sandbox {
namespace {

using tl::ids::kReqPqMulti;
using tl::ids::kReqPq;
using tl::ids::kResPQ;
using tl::ids::kReqDHParams;
using tl::ids::kPQInnerDataDc;
using tl::ids::kPQInnerDataTempDc;
using tl::ids::kServerDHParamsOk;
using tl::ids::kServerDHInnerData;
using tl::ids::kSetClientDHParams;
using tl::ids::kClientDHInnerData;
using tl::ids::kDhGenOk;
using tl::ids::kDhGenRetry;
using tl::ids::kDhGenFail;
using tl::ids::kVector;

uint64_t RandomPrime31() {
  for (;;) {
    Bytes r = crypto::RandomBytes(4);
    uint32_t v;
    std::memcpy(&v, r.data(), 4);
    // Bit 30 and bit 0 are forced on, so n is odd and lies between 2^30 and 2^31. With v = 0 the
    // candidate is 1073741825, which 5 divides, so another draw follows. A product of two such
    // primes stays below 2^62 and fits uint64_t.
    uint64_t n = (uint64_t{1} << 30) | (v & 0x3fffffff) | 1;
    if (crypto::IsPrime(n)) return n;
  }
}

// Reads one TL bytes field as a number, for pq/p/q (at most 8 bytes).
bool ReadSmallNumber(tl::Reader& r, uint64_t* out) {
  auto s = r.String();
  if (!s || s->empty() || s->size() > 8) return false;
  uint64_t v = 0;
  for (unsigned char c : *s) v = (v << 8) | c;
  *out = v;
  return true;
}

// Clears *ok on a short read but does not set it on success, so a caller can start with true, read
// several fields and test the flag once.
Bytes Int128(tl::Reader& r, bool* ok) {
  auto b = r.Raw(16);
  if (!b) {
    *ok = false;
    return {};
  }
  return *b;
}

}  // namespace

const Bytes& KnownDhPrime() {
  static const Bytes kPrime = *HexDecode(
      "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
      "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
      "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
      "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
      "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
      "6f4fadf034b10403119cd8e3b92fcc5b");
  return kPrime;
}

PqPair MakePq() {
  uint64_t a = RandomPrime31(), b = RandomPrime31();
  while (b == a) b = RandomPrime31();
  // OnReqDhParams compares the client's p and q with p_ and q_ by position, so the smaller prime
  // has to come first.
  if (a > b) std::swap(a, b);
  return {a * b, a, b};
}

bool Handshake::IsHandshakeRequest(BytesView body) {
  if (body.size() < 4) return false;
  uint32_t id = ReadLe32(body, 0);
  return id == kReqPqMulti || id == kReqPq || id == kReqDHParams || id == kSetClientDHParams;
}

// The repeat check comes before the steps because state_ has already moved on by then, and a
// resent request would otherwise be refused as out of order or, for the first step, get new
// nonces. A repeated reply carries no authKey, so one key is handed out once.
Result<HandshakeStep> Handshake::Handle(BytesView body) {
  if (body.size() < 4) return Error("short key-exchange message");
  // A client whose answer was lost sends the identical request again: it gets the same answer.
  if (!lastRequest_.empty() && body == lastRequest_) return HandshakeStep{lastReply_};
  Result<HandshakeStep> step = Error("unexpected constructor in key exchange");
  switch (ReadLe32(body, 0)) {
    case kReqPqMulti:
    case kReqPq:
      step = OnReqPq(body);
      break;
    case kReqDHParams:
      step = OnReqDhParams(body);
      break;
    case kSetClientDHParams:
      step = OnSetClientDhParams(body);
      break;
  }
  if (step) {
    // Only a successful step is remembered, so a request that was refused is processed again if it
    // is repeated.
    lastRequest_ = Bytes(body);
    lastReply_ = step->reply;
  }
  return step;
}

// Has no state check: a new request here starts the exchange over with a fresh server nonce and
// new factors, and forgets the hash left by an earlier retry.
Result<HandshakeStep> Handshake::OnReqPq(BytesView body) {
  tl::Reader r(body.substr(4));
  auto nonce = r.Raw(16);
  if (!nonce || r.Remaining() != 0) return Error("malformed req_pq_multi");
  nonce_ = *nonce;
  serverNonce_ = crypto::RandomBytes(16);
  PqPair pq = MakePq();
  p_ = pq.p;
  q_ = pq.q;
  previousAuxHash_.clear();

  tl::Writer w;
  w.UInt(kResPQ);
  w.Raw(nonce_);
  w.Raw(serverNonce_);
  w.String(BigEndian(pq.pq));
  w.UInt(kVector);
  w.Int(1);
  w.Long(key_.pub.fingerprint);
  state_ = State::kPqSent;
  return HandshakeStep{w.Take()};
}

Result<HandshakeStep> Handshake::OnReqDhParams(BytesView body) {
  if (state_ != State::kPqSent) return Error("req_DH_params out of order");
  tl::Reader r(body.substr(4));
  bool ok = true;
  Bytes nonce = Int128(r, &ok), serverNonce = Int128(r, &ok);
  uint64_t p = 0, q = 0;
  if (!ok || !ReadSmallNumber(r, &p) || !ReadSmallNumber(r, &q)) return Error("malformed req_DH_params");
  auto fingerprint = r.Long();
  auto encrypted = r.String();
  if (!fingerprint || !encrypted || r.Remaining() != 0) return Error("malformed req_DH_params");
  if (nonce != nonce_ || serverNonce != serverNonce_) return Error("req_DH_params: nonce mismatch");
  if (p != p_ || q != q_) return Error("req_DH_params: wrong factors");
  if (*fingerprint != key_.pub.fingerprint) return Error("req_DH_params: unknown key fingerprint");

  auto data = crypto::RsaPadDecrypt(*encrypted, key_);
  if (!data) return Error("req_DH_params: " + data.error().text);
  tl::Reader in(*data);
  auto id = in.UInt();
  if (!id || (*id != kPQInnerDataDc && *id != kPQInnerDataTempDc))
    return Error("req_DH_params: unexpected inner data");
  uint64_t ipq = 0, ip = 0, iq = 0;
  if (!ReadSmallNumber(in, &ipq) || !ReadSmallNumber(in, &ip) || !ReadSmallNumber(in, &iq))
    return Error("req_DH_params: malformed inner data");
  Bytes inNonce = Int128(in, &ok), inServerNonce = Int128(in, &ok);
  auto newNonce = in.Raw(32);
  auto dc = in.Int();
  if (!ok || !newNonce || !dc) return Error("req_DH_params: malformed inner data");
  if (ipq != p_ * q_ || ip != p_ || iq != q_) return Error("req_DH_params: inner pq mismatch");
  if (inNonce != nonce_ || inServerNonce != serverNonce_)
    return Error("req_DH_params: inner nonce mismatch");
  int32_t d = *dc < 0 ? -*dc : *dc;
  // For dc_ = 2 the accepted values are 2, -2, 10002 and -10002; the sign was dropped above.
  if (d != dc_ && d != dc_ + 10000) return Error("req_DH_params: dc " + std::to_string(*dc) + " is not this data centre");
  newNonce_ = *newNonce;

  std::string bad = hooks_.badDh ? hooks_.badDh() : std::string();
  dhPrime_ = KnownDhPrime();
  int32_t g = kDhG;
  Bytes gA;
  // Draws until g^a passes the same check that is later applied to the client's value. a_ is kept
  // because OnSetClientDhParams raises g_b to it; the faults below are applied afterwards, so this
  // loop works with the real prime and g.
  for (;;) {
    a_ = crypto::RandomBytes(256);
    gA = crypto::ModPow(Bytes(1, static_cast<char>(g)), a_, dhPrime_);
    if (crypto::CheckDhValue(gA, dhPrime_).ok()) break;
  }
  if (bad == "prime") {
    dhPrime_.back() = static_cast<char>(dhPrime_.back() ^ 1);  // even: not a prime
  } else if (bad == "g") {
    // 2 is a valid generator only for a prime that is 7 modulo 8. The known prime ends in byte 5b,
    // and 0x5b & 7 is 3, so 2 is what gets sent.
    g = (static_cast<unsigned char>(dhPrime_.back()) & 7) != 7 ? 2 : 1;  // fails the residue rule
  } else if (bad == "g_a") {
    gA = Bytes(1, '\x02');  // far below 2^(2048-64)
  }

  tl::Writer inner;
  inner.UInt(kServerDHInnerData);
  inner.Raw(nonce_);
  inner.Raw(serverNonce_);
  inner.Int(g);
  inner.String(dhPrime_);
  inner.String(crypto::PadBig(gA, 256));
  inner.Int(static_cast<int32_t>(UnixNow()));
  crypto::TmpAes tmp = crypto::DeriveTmpAes(newNonce_, serverNonce_);
  auto encryptedAnswer = crypto::SealDhInnerData(inner.buffer(), tmp, crypto::RandomBytes);
  if (!encryptedAnswer) return Error("server DH answer: " + encryptedAnswer.error().text);

  state_ = State::kDhSent;
  return HandshakeStep{wire::EncodeDhParams(kServerDHParamsOk, nonce_, serverNonce_, *encryptedAnswer)};
}

Result<HandshakeStep> Handshake::OnSetClientDhParams(BytesView body) {
  if (state_ != State::kDhSent) return Error("set_client_DH_params out of order");
  tl::Reader r(body.substr(4));
  bool ok = true;
  Bytes nonce = Int128(r, &ok), serverNonce = Int128(r, &ok);
  auto encrypted = r.String();
  if (!ok || !encrypted || r.Remaining() != 0) return Error("malformed set_client_DH_params");
  if (nonce != nonce_ || serverNonce != serverNonce_) return Error("set_client_DH_params: nonce mismatch");
  Bytes plain;
  crypto::DhInnerFault opened = crypto::OpenDhInnerData(*encrypted, crypto::DeriveTmpAes(newNonce_, serverNonce_), plain);
  if (opened == crypto::DhInnerFault::kBadLength) return Error("set_client_DH_params: bad encrypted length");
  if (opened != crypto::DhInnerFault::kNone) return Error("set_client_DH_params: cannot decrypt");
  BytesView data = BytesView(plain).substr(20);
  tl::Reader in(data);
  auto id = in.UInt();
  Bytes inNonce = Int128(in, &ok), inServerNonce = Int128(in, &ok);
  auto retryId = in.Long();
  auto gB = in.String();
  if (!id || *id != kClientDHInnerData || !ok || !retryId || !gB)
    return Error("set_client_DH_params: malformed inner data");
  // The hash covers only the data without its padding, and where the data ends is known only after
  // parsing, so in.Position() is passed here once the fields are read.
  switch (crypto::CheckDhInnerData(plain, in.Position())) {
    case crypto::DhInnerFault::kNone: break;
    case crypto::DhInnerFault::kTooMuchPadding: return Error("set_client_DH_params: too much padding");
    default: return Error("set_client_DH_params: hash mismatch");
  }
  if (inNonce != nonce_ || inServerNonce != serverNonce_)
    return Error("set_client_DH_params: inner nonce mismatch");

  Bytes authKey = crypto::PadBig(crypto::ModPow(*gB, a_, dhPrime_), 256);
  // The first attempt must send retry id 0; after dh_gen_retry it must be the 8-byte hash of the
  // key that was turned down.
  Bytes expectedRetry = previousAuxHash_.empty() ? Bytes(8, '\0') : previousAuxHash_;
  bool good = crypto::CheckDhValue(*gB, dhPrime_).ok() && Le64(*retryId) == expectedRetry;

  tl::Writer w;
  HandshakeStep step;
  if (!good) {
    w.UInt(kDhGenFail);
    w.Raw(nonce_);
    w.Raw(serverNonce_);
    w.Raw(crypto::NewNonceHash(newNonce_, authKey, 3));
    state_ = State::kStart;
  } else if (hooks_.retry && hooks_.retry()) {
    w.UInt(kDhGenRetry);
    w.Raw(nonce_);
    w.Raw(serverNonce_);
    w.Raw(crypto::NewNonceHash(newNonce_, authKey, 2));
    // state_ stays at kDhSent, so the client can send another g_b against the same a_ and prime,
    // with this hash as its retry id.
    previousAuxHash_ = crypto::AuthKeyAuxHash(authKey);
  } else {
    w.UInt(kDhGenOk);
    w.Raw(nonce_);
    w.Raw(serverNonce_);
    w.Raw(crypto::NewNonceHash(newNonce_, authKey, 1));
    step.authKey = authKey;
    step.salt = crypto::InitialSalt(newNonce_, serverNonce_);
    state_ = State::kDone;
  }
  step.reply = w.Take();
  return step;
}

}  // namespace qp::sandbox
