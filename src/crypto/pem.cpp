// The PEM and DER forms of RSA keys, read and written here rather than by the backend so that
// every backend accepts the same texts: PKCS#1 "RSA PUBLIC KEY" and SPKI "PUBLIC KEY" blocks
// of RSA keys, PKCS#1 "RSA PRIVATE KEY" and unencrypted PKCS#8 "PRIVATE KEY" blocks.
#include <array>
#include <optional>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace qp::crypto {

using namespace internal;

namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// rsaEncryption, 1.2.840.113549.1.1.1, as DER content.
constexpr std::string_view kRsaOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";

constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05,
                        kOid = 0x06, kSequence = 0x30;

// The base64 body of a PEM block (whitespace ignored, "=" padding required as in PEM); nullopt
// for anything else, headers such as an encrypted key's "Proc-Type:" included.
std::optional<Bytes> DecodeBody(std::string_view body) {
  static const std::array<int, 256> value = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (size_t i = 0; i < kBase64.size(); ++i) v[static_cast<unsigned char>(kBase64[i])] = int(i);
    return v;
  }();
  std::string text;
  for (char c : body) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    text.push_back(c);
  }
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = text.size() - (text.find_last_not_of('=') + 1);
  if (padding > 2) return std::nullopt;
  Bytes out;
  uint32_t acc = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  if (padding == 1) {  // 18 bits left, the last two of them zero
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  } else if (padding == 2) {  // 12 bits left
    out.push_back(static_cast<char>(acc >> 4));
  }
  return out;
}

std::string EncodeBody(BytesView der) {
  std::string out;
  auto at = [&](size_t i) { return i < der.size() ? static_cast<unsigned char>(der[i]) : 0u; };
  size_t line = 0;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (size_t k = 0; k < 4; ++k) {
      out.push_back(i + k <= der.size() ? kBase64[(v >> (18 - 6 * k)) & 63] : '=');
      if (++line == 64) {
        out.push_back('\n');
        line = 0;
      }
    }
  }
  if (line) out.push_back('\n');
  return out;
}

// One DER element with tag `tag` at the start of `in`: its content, and `in` moves past it.
bool TakeDer(BytesView& in, unsigned char tag, BytesView* content) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != tag) return false;
  size_t len = static_cast<unsigned char>(in[1]), pos = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + i]);
    pos += n;
  }
  if (in.size() - pos < len) return false;
  *content = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return true;
}

// A positive DER INTEGER as a minimal big-endian number.
bool TakePositive(BytesView& in, Bytes* out) {
  BytesView v;
  if (!TakeDer(in, kInteger, &v) || v.empty() || (static_cast<unsigned char>(v[0]) & 0x80))
    return false;
  *out = Bytes(StripZeros(v));
  return !out->empty();
}

// A small non-negative INTEGER (a structure's version).
bool TakeVersion(BytesView& in, int* version) {
  BytesView v;
  if (!TakeDer(in, kInteger, &v) || v.size() != 1 || (static_cast<unsigned char>(v[0]) & 0x80))
    return false;
  *version = static_cast<unsigned char>(v[0]);
  return true;
}

// AlgorithmIdentifier { rsaEncryption, NULL }; the NULL may be absent.
bool TakeRsaAlgorithm(BytesView& in) {
  BytesView alg, oid, null;
  if (!TakeDer(in, kSequence, &alg) || !TakeDer(alg, kOid, &oid) || oid != kRsaOid) return false;
  return alg.empty() || (TakeDer(alg, kNull, &null) && null.empty() && alg.empty());
}

// RSAPublicKey ::= SEQUENCE { modulus, publicExponent } (PKCS#1), the whole of `der`.
std::optional<RsaPublicKey> ReadPkcs1Public(BytesView der) {
  BytesView seq;
  RsaPublicKey key;
  if (!TakeDer(der, kSequence, &seq) || !der.empty() || !TakePositive(seq, &key.n) ||
      !TakePositive(seq, &key.e) || !seq.empty())
    return std::nullopt;
  key.fingerprint = RsaFingerprint(key.n, key.e);
  return key;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm, BIT STRING { RSAPublicKey } }.
std::optional<RsaPublicKey> ReadSpki(BytesView der) {
  BytesView seq, bits;
  if (!TakeDer(der, kSequence, &seq) || !der.empty() || !TakeRsaAlgorithm(seq) ||
      !TakeDer(seq, kBitString, &bits) || !seq.empty() || bits.empty() || bits[0] != '\0')
    return std::nullopt;
  return ReadPkcs1Public(bits.substr(1));
}

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv } (PKCS#1).
std::optional<RsaPrivateKey> ReadPkcs1Private(BytesView der) {
  BytesView seq;
  int version = -1;
  RsaPrivateKey key;
  if (!TakeDer(der, kSequence, &seq) || !der.empty() || !TakeVersion(seq, &version) ||
      version != 0 || !TakePositive(seq, &key.pub.n) || !TakePositive(seq, &key.pub.e) ||
      !TakePositive(seq, &key.d))
    return std::nullopt;
  for (int i = 0; i < 5; ++i) {  // the CRT values: required by the format, unused here
    Bytes ignored;
    if (!TakePositive(seq, &ignored)) return std::nullopt;
  }
  if (!seq.empty()) return std::nullopt;
  key.pub.fingerprint = RsaFingerprint(key.pub.n, key.pub.e);
  return key;
}

// PrivateKeyInfo ::= SEQUENCE { version, algorithm, OCTET STRING { RSAPrivateKey }, ... }.
std::optional<RsaPrivateKey> ReadPkcs8(BytesView der) {
  BytesView seq, inner;
  int version = -1;
  if (!TakeDer(der, kSequence, &seq) || !der.empty() || !TakeVersion(seq, &version) ||
      version > 1 || !TakeRsaAlgorithm(seq) || !TakeDer(seq, kOctetString, &inner))
    return std::nullopt;
  return ReadPkcs1Private(inner);  // optional attributes and public key after it are ignored
}

void AppendDerLength(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
  } else if (len < 0x100) {
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  }
}

void AppendDer(Bytes& out, unsigned char tag, BytesView content) {
  out.push_back(static_cast<char>(tag));
  AppendDerLength(out, content.size());
  out.append(content);
}

void AppendPositive(Bytes& out, BytesView n) {
  n = StripZeros(n);
  Bytes content;
  if (n.empty() || (static_cast<unsigned char>(n[0]) & 0x80)) content.push_back('\0');
  content.append(n);
  AppendDer(out, kInteger, content);
}

struct PemBlock {
  std::string_view label;
  std::string_view body;
};

// The PEM blocks of a text in order; an unterminated block is an error.
Result<std::vector<PemBlock>> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    size_t labelEnd = pem.find("-----", begin + 11);
    if (labelEnd == std::string_view::npos) break;
    std::string_view label = pem.substr(begin + 11, labelEnd - begin - 11);
    std::string endMarker = "-----END " + std::string(label) + "-----";
    size_t end = pem.find(endMarker, labelEnd);
    if (end == std::string_view::npos)
      return Error("rsa: unterminated PEM block " + std::string(label));
    blocks.push_back({label, pem.substr(labelEnd + 5, end - labelEnd - 5)});
    pos = end + endMarker.size();
  }
  return blocks;
}

const Error kUndecodable("rsa: cannot decode the PEM block");

}  // namespace

Result<std::vector<RsaPublicKey>> ParseRsaPublicKeysPem(std::string_view pem) {
  auto blocks = PemBlocks(pem);
  QP_TRY(blocks);
  std::vector<RsaPublicKey> keys;
  for (const PemBlock& block : *blocks) {
    bool pkcs1 = block.label == "RSA PUBLIC KEY";
    if (!pkcs1 && block.label != "PUBLIC KEY") continue;
    std::optional<Bytes> der = DecodeBody(block.body);
    if (!der) return kUndecodable;
    std::optional<RsaPublicKey> key = pkcs1 ? ReadPkcs1Public(*der) : ReadSpki(*der);
    if (!key) return kUndecodable;
    keys.push_back(std::move(*key));
  }
  if (keys.empty()) return Error("rsa: no RSA PUBLIC KEY block found");
  return keys;
}

Result<RsaPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem) {
  auto blocks = PemBlocks(pem);
  if (!blocks) return kUndecodable;
  for (const PemBlock& block : *blocks) {
    bool pkcs1 = block.label == "RSA PRIVATE KEY";
    if (!pkcs1 && block.label != "PRIVATE KEY") continue;
    std::optional<Bytes> der = DecodeBody(block.body);
    if (!der) return kUndecodable;
    std::optional<RsaPrivateKey> key = pkcs1 ? ReadPkcs1Private(*der) : ReadPkcs8(*der);
    if (!key) return kUndecodable;
    return std::move(*key);
  }
  return kUndecodable;
}

std::string RsaPublicKeyPem(const RsaPublicKey& key) {
  Bytes numbers, der;
  AppendPositive(numbers, key.n);
  AppendPositive(numbers, key.e);
  AppendDer(der, kSequence, numbers);
  return "-----BEGIN RSA PUBLIC KEY-----\n" + EncodeBody(der) + "-----END RSA PUBLIC KEY-----\n";
}

}  // namespace qp::crypto
