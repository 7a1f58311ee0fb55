// Fake TLS of an MTProxy with an "ee" secret: the connection looks like TLS 1.3 to the
// secret's domain. The client sends one 517-byte ClientHello whose random is an HMAC-SHA256
// (under the 16-byte key) of the hello, its last 4 bytes XORed with the Unix time; the server
// answers with ServerHello, ChangeCipherSpec and one application-data record whose random
// bytes are an HMAC of the client random and the answer. Then the obfuscated stream travels
// in application-data records. No I/O here: the dialer moves the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "proxy/handshake.h"
#include "proxy/settings.h"

namespace qp::proxy {

inline constexpr size_t kClientHelloSize = 517;
inline constexpr size_t kRandomOffset = 11;  // the 32-byte random in hello and answer
inline constexpr size_t kMaxRecordPayload = 2878;

// The ClientHello with a zero random: browser-shaped (GREASE, server_name = domain, ALPN,
// supported_versions 1.3, an X25519 key share) and padded to 517 bytes. `random` gives the
// session id, GREASE values and nothing else; `keyShare` is a 32-byte X25519 public key.
Bytes BuildClientHello(std::string_view domain, BytesView keyShare,
                       const std::function<Bytes(size_t)>& random);
// Writes the random into the hello: HMAC-SHA256(key, hello with a zero random), bytes 28..31
// XORed with `unixTime` (little endian).
void SignClientHello(Bytes& hello, BytesView key, uint32_t unixTime);

// The server's answer at the start of `in`: its size once all three records are in and the
// HMAC matches; 0 while more bytes are needed; an error when the records are not the answer's
// shape or the HMAC does not match.
Result<size_t> CheckServerAnswer(BytesView in, BytesView clientRandom, BytesView key);

class FakeTlsHandshake : public Handshake {
 public:
  FakeTlsHandshake(const Secret& key, const std::string& domain, uint32_t unixTime,
                   const std::function<Bytes(size_t)>& random, BytesView keyShare);

  Bytes TakeOutput() override { return std::exchange(out_, Bytes()); }
  Result<bool> Feed(BytesView in) override;
  Step step() const override { return step_; }
  Bytes TakeLeftover() override { return std::exchange(in_, Bytes()); }

 private:
  Secret key_;
  Bytes clientRandom_;
  Step step_ = Step::kTlsHello;
  Bytes out_;
  Bytes in_;
};

// Outgoing stream bytes as application-data records (at most 2878 payload bytes each); the
// first call puts the ChangeCipherSpec record in front.
class TlsRecordWriter {
 public:
  Bytes Wrap(BytesView data);

 private:
  bool started_ = false;
};

// Incoming records: every one must be application data (17 03 03); the payloads, joined, are
// the stream.
class TlsRecordReader {
 public:
  // Appends the payload bytes of every complete record to `out`.
  Status Feed(BytesView in, Bytes& out);

 private:
  Bytes buf_;
};

}  // namespace qp::proxy
