/*
 * Carries out the client's side of the fake-TLS handshake and then frames the stream in TLS
 * records. FakeTlsHandshake builds and signs the hello in its constructor and keeps the signed
 * random, because the server's answer is authenticated against it. Incoming bytes gather until
 * CheckServerAnswer accepts three whole records; what follows them stays available as leftover.
 * After that TlsRecordWriter and TlsRecordReader add and strip record headers, each with its own
 * state for one connection.
 */
#include "proxy/fake_tls.h"

#include <cstring>

#include "crypto/crypto.h"

namespace qp::proxy {
namespace {

// Big endian, as TLS lengths are; only the low 16 bits of `v` are kept.
void Put16(Bytes& b, size_t v) {
  b += static_cast<char>((v >> 8) & 0xff);
  b += static_cast<char>(v & 0xff);
}

// The casts through uint8_t stop bytes of 0x80 and above from being sign-extended. The caller
// makes sure that `at + 1` is inside `b`.
size_t Get16(BytesView b, size_t at) {
  return (static_cast<size_t>(static_cast<uint8_t>(b[at])) << 8) | static_cast<uint8_t>(b[at + 1]);
}

// Takes ints because a braced list of char rejects constants above 0x7f where char is signed.
Bytes Hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b += static_cast<char>(v);
  return b;
}

// An extension: type, 2-byte length, body.
Bytes Extension(int type, BytesView body) {
  Bytes b;
  Put16(b, static_cast<size_t>(type));
  Put16(b, body.size());
  b.append(body);
  return b;
}

// GREASE values (RFC 8701): 0x?a?a with both bytes equal.
char Grease(uint8_t r) { return static_cast<char>((r & 0xf0) | 0x0a); }

Error Fail(const std::string& what) { return Error("mtproxy: " + what); }
// An answer that shows the server is no MTProxy for our secret.
Error Refused(const std::string& what) { return Error(ErrorKind::kRefused, "mtproxy: " + what); }

}  // namespace

Bytes BuildClientHello(std::string_view domain, BytesView keyShare,
                       const std::function<Bytes(size_t)>& random) {
  Bytes r = random(36);  // session id, then four GREASE seeds
  char g[4];
  for (int i = 0; i < 4; ++i) g[i] = Grease(static_cast<uint8_t>(r[32 + i]));
  // Flipping bit 4 changes only the high nibble, so 0x1a becomes 0x0a and the value is still a
  // GREASE one.
  if (g[1] == g[0]) g[1] = static_cast<char>(g[1] ^ 0x10);  // the two extension GREASEs differ

  Bytes ext;
  ext += Bytes{g[0], g[0], 0, 0};
  {
    Bytes sni;
    // The list length counts the name type byte and the 2-byte name length too: an 11-byte domain
    // gives 14 here, then 11.
    Put16(sni, domain.size() + 3);
    sni += '\0';
    Put16(sni, domain.size());
    sni.append(domain);
    ext += Extension(0x0000, sni);
  }
  ext += Extension(0x0017, "");                                       // extended_master_secret
  ext += Extension(0xff01, Hex({0}));                                 // renegotiation_info
  ext += Extension(0x000a, Bytes{0, 8, g[2], g[2], 0, 0x1d, 0, 0x17, 0, 0x18});  // groups
  ext += Extension(0x000b, Hex({1, 0}));                              // ec_point_formats
  ext += Extension(0x0023, "");                                       // session_ticket
  ext += Extension(0x0010, Hex({0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  ext += Extension(0x0005, Hex({1, 0, 0, 0, 0}));                     // status_request
  ext += Extension(0x000d, Hex({0, 16, 4, 3, 8, 4, 4, 1, 5, 3, 8, 5, 5, 1, 8, 6, 6, 1}));
  ext += Extension(0x0012, "");                                       // signed cert timestamps
  {
    // 0x29 is 41 bytes of entries: 5 for the GREASE share (group, length 1, one zero byte) and 36
    // for X25519 (group, length 0x20, key). The GREASE group repeats g[2] from the groups
    // extension, since a share must belong to an offered group.
    Bytes shares = Bytes{0, 0x29, g[2], g[2], 0, 1, 0, 0, 0x1d, 0, 0x20};
    shares.append(keyShare.substr(0, 32));
    ext += Extension(0x0033, shares);                                 // key_share
  }
  ext += Extension(0x002d, Hex({1, 1}));                              // psk_key_exchange_modes
  ext += Extension(0x002b, Bytes{6, g[3], g[3], 3, 4, 3, 3});         // supported_versions
  ext += Extension(0x001b, Hex({2, 0, 2}));                           // compress_certificate
  ext += Bytes{g[1], g[1], 0, 1, 0};

  Bytes body;  // the ClientHello after its 4-byte handshake header
  body += Hex({3, 3});
  // The random stays zero here; SignClientHello fills it in once the whole hello exists.
  body += Bytes(32, '\0');
  body += '\x20';
  body.append(r.substr(0, 32));
  // 0x20 is the byte length of the cipher list: the GREASE suite plus the 15 suites below, so
  // adding a suite means changing it.
  body += Bytes{0, 0x20, g[2], g[2]};
  body += Hex({0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c, 0xc0, 0x30,
               0xcc, 0xa9, 0xcc, 0xa8, 0xc0, 0x13, 0xc0, 0x14, 0x00, 0x9c, 0x00, 0x9d, 0x00, 0x2f,
               0x00, 0x35});
  body += Hex({1, 0});
  // The padding extension fills the record to exactly 517 bytes (5 + 4 + body).
  size_t before = 5 + 4 + body.size() + 2 + ext.size() + 4;
  // `before` already counts the extensions length (2) and the padding extension's own header (4).
  // An 11-byte domain gives 304, which leaves 213 bytes of padding.
  size_t pad = before <= kClientHelloSize ? kClientHelloSize - before : 0;
  ext += Extension(0x0015, Bytes(pad, '\0'));
  Put16(body, ext.size());
  body += ext;

  Bytes hello = Hex({0x16, 3, 1});
  // The record length includes the 4-byte handshake header, the handshake length does not: 512 and
  // 508 in a 517-byte hello.
  Put16(hello, body.size() + 4);
  hello += '\x01';
  // High byte of the 3-byte handshake length; Put16 writes the other two.
  hello += '\0';
  Put16(hello, body.size());
  hello += body;
  return hello;
}

void SignClientHello(Bytes& hello, BytesView key, uint32_t unixTime) {
  // The random's own field must be zero while the HMAC runs over the hello, so that the server can
  // repeat the calculation. The hello must already hold at least 43 bytes.
  std::memset(hello.data() + kRandomOffset, 0, 32);
  Bytes mac = crypto::HmacSha256(key, hello);
  for (int i = 0; i < 4; ++i) mac[28 + i] = static_cast<char>(mac[28 + i] ^ ((unixTime >> (8 * i)) & 0xff));
  std::memcpy(hello.data() + kRandomOffset, mac.data(), 32);
}

Result<size_t> CheckServerAnswer(BytesView in, BytesView clientRandom, BytesView key) {
  static const char kHello[] = {0x16, 0x03, 0x03};
  static const char kCcs[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  static const char kData[] = {0x17, 0x03, 0x03};
  // Record 1: ServerHello.
  if (in.size() < 5) return size_t{0};
  if (in.substr(0, 3) != BytesView(kHello, 3)) return Refused("not a fake-TLS answer (wrong secret or not an MTProxy?)");
  size_t helloLen = Get16(in, 3);
  // The minimum is 38 bytes (11 + 32 - 5), which places the whole random inside the first record.
  if (helloLen < kRandomOffset + 32 - 5) return Refused("fake-TLS ServerHello too short");
  size_t pos = 5 + helloLen;
  // Record 2: ChangeCipherSpec; record 3: application data.
  if (in.size() < pos + 6 + 5) return size_t{0};
  if (in.substr(pos, 6) != BytesView(kCcs, 6) || in.substr(pos + 6, 3) != BytesView(kData, 3)) {
    return Refused("not a fake-TLS answer (wrong secret or not an MTProxy?)");
  }
  // The length sits after the 6-byte ChangeCipherSpec and the 3 bytes of type and version. With a
  // helloLen of 122, `pos` is 127, the length is at 136 and the payload starts at 138.
  size_t dataLen = Get16(in, pos + 9);
  size_t total = pos + 11 + dataLen;
  if (in.size() < total) return size_t{0};
  Bytes answer(in.substr(0, total));
  Bytes got = answer.substr(kRandomOffset, 32);
  std::memset(answer.data() + kRandomOffset, 0, 32);
  // The client random goes in as sent, with the time already mixed in, which ties the answer to
  // this hello. Bytes after `total` are not part of the HMAC.
  Bytes expected = crypto::HmacSha256(key, Bytes(clientRandom) + answer);
  // Constant time: the comparison must not tell how much of a forged answer was right.
  unsigned char diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(got[i] ^ expected[i]);
  if (diff != 0) return Refused("response hash mismatch (wrong secret?)");
  return total;
}

FakeTlsHandshake::FakeTlsHandshake(const Secret& key, const std::string& domain, uint32_t unixTime,
                                   const std::function<Bytes(size_t)>& random, BytesView keyShare)
    : key_(key) {
  out_ = BuildClientHello(domain, keyShare, random);
  SignClientHello(out_, key_.bytes(), unixTime);
  // Must follow the signing; before it these 32 bytes are zero.
  clientRandom_ = out_.substr(kRandomOffset, 32);
}

Result<bool> FakeTlsHandshake::Feed(BytesView data) {
  in_.append(data);
  if (step_ == Step::kDone) return true;
  auto size = CheckServerAnswer(in_, clientRandom_, key_.bytes());
  QP_TRY(size);
  if (*size == 0) return false;
  // Drops only the answer, so stream bytes that arrived with it remain in `in_` for TakeLeftover.
  in_.erase(0, *size);
  step_ = Step::kDone;
  return true;
}

// A first call with 6000 bytes gives the 6-byte ChangeCipherSpec and records of 2878, 2878 and 244
// payload bytes, 6021 bytes in all.
Bytes TlsRecordWriter::Wrap(BytesView data) {
  Bytes out;
  if (!started_) {
    out += Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
    started_ = true;
  }
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxRecordPayload);
    out += Bytes{0x17, 0x03, 0x03};
    Put16(out, n);
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

Status TlsRecordReader::Feed(BytesView in, Bytes& out) {
  buf_.append(in);
  size_t pos = 0;
  while (buf_.size() - pos >= 5) {
    if (buf_[pos] != 0x17 || buf_[pos + 1] != 0x03 || buf_[pos + 2] != 0x03) {
      return Fail("unexpected TLS record from the proxy");
    }
    size_t len = Get16(buf_, pos + 3);
    // An incomplete record stays in `buf_`, header included, and is parsed again when more bytes
    // come.
    if (buf_.size() - pos < 5 + len) break;
    out.append(buf_, pos + 5, len);
    pos += 5 + len;
  }
  buf_.erase(0, pos);
  return {};
}

}  // namespace qp::proxy
