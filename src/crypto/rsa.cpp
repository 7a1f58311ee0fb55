// Server RSA keys: fingerprints, PEM reading and writing, key generation, and RSA_PAD in both
// directions.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>

#include <cstring>
#include <optional>

#include "crypto/crypto.h"
#include "crypto/openssl_util.h"

namespace qp::crypto {

using namespace internal;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr size_t kRsaBytes = 256;
constexpr size_t kPaddedData = 192;
constexpr size_t kMaxPadData = 144;
constexpr int kMaxPadAttempts = 64;

// TL encoding of a byte string: short or long length prefix, zero padding to 4 bytes.
void AppendTlBytes(Bytes& out, BytesView s) {
  size_t start = out.size();
  if (s.size() <= 253) {
    out.push_back(static_cast<char>(s.size()));
  } else {
    out.push_back(static_cast<char>(0xfe));
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xff));
  }
  out.append(s);
  while ((out.size() - start) % 4 != 0) out.push_back('\0');
}

Bytes BnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return Bytes();
  BnPtr owned(bn);
  return FromBn(bn);
}

RsaPublicKey PublicOf(const EVP_PKEY* key) {
  RsaPublicKey pub;
  pub.n = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
  pub.e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
  pub.fingerprint = RsaFingerprint(pub.n, pub.e);
  return pub;
}

Result<PkeyPtr> DecodePem(std::string_view pem, int selection) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
  if (!dctx) Fatal("OSSL_DECODER_CTX_new_for_pkey");
  const auto* data = U8(pem);
  size_t len = pem.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  PkeyPtr owned(key);
  if (!ok || !key) return Error("rsa: cannot decode the PEM block");
  return owned;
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
  if (!TakeDer(in, 0x02, &v) || v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) return false;
  *out = Bytes(StripZeros(v));
  return !out->empty();
}

// A PKCS#1 "RSA PUBLIC KEY" block (SEQUENCE { INTEGER n, INTEGER e }, the form of every server
// key) read directly: OpenSSL's decoder would first set up its whole algorithm store, which
// costs a run more than the rest of its work. Anything unusual is left to that decoder.
std::optional<RsaPublicKey> ReadPkcs1Block(std::string_view block) {
  constexpr std::string_view kBegin = "-----BEGIN RSA PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END RSA PUBLIC KEY-----";
  if (block.substr(0, kBegin.size()) != kBegin || block.size() < kBegin.size() + kEnd.size() ||
      block.substr(block.size() - kEnd.size()) != kEnd)
    return std::nullopt;
  std::string text;
  for (char c : block.substr(kBegin.size(), block.size() - kBegin.size() - kEnd.size())) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '-' || c == ':') return std::nullopt;  // headers or a malformed block
    text.push_back(c);
  }
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  Bytes der(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()), U8(text),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  der.resize(static_cast<size_t>(n) - padding);
  BytesView in(der), seq;
  RsaPublicKey key;
  if (!TakeDer(in, 0x30, &seq) || !in.empty() || !TakePositive(seq, &key.n) ||
      !TakePositive(seq, &key.e) || !seq.empty())
    return std::nullopt;
  key.fingerprint = RsaFingerprint(key.n, key.e);
  return key;
}

Bytes Reversed(BytesView s) { return Bytes(s.rbegin(), s.rend()); }

Bytes Xor(BytesView a, BytesView b) {
  Bytes out(a);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] ^= b[i];
  return out;
}

const Bytes& ZeroIv() {
  static const Bytes iv(32, '\0');
  return iv;
}

}  // namespace

int64_t RsaFingerprint(BytesView n, BytesView e) {
  Bytes tl;
  AppendTlBytes(tl, StripZeros(n));
  AppendTlBytes(tl, StripZeros(e));
  Bytes h = Sha1(tl);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(h[12 + i]);
  return static_cast<int64_t>(v);
}

Result<std::vector<RsaPublicKey>> ParseRsaPublicKeysPem(std::string_view pem) {
  std::vector<RsaPublicKey> keys;
  size_t pos = 0;
  while (true) {
    size_t begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    size_t labelEnd = pem.find("-----", begin + 11);
    if (labelEnd == std::string_view::npos) break;
    std::string_view label = pem.substr(begin + 11, labelEnd - begin - 11);
    std::string endMarker = "-----END " + std::string(label) + "-----";
    size_t end = pem.find(endMarker, labelEnd);
    if (end == std::string_view::npos) return Error("rsa: unterminated PEM block " + std::string(label));
    pos = end + endMarker.size();
    if (label != "RSA PUBLIC KEY" && label != "PUBLIC KEY") continue;
    if (auto direct = ReadPkcs1Block(pem.substr(begin, pos - begin))) {
      keys.push_back(std::move(*direct));
      continue;
    }
    auto key = DecodePem(pem.substr(begin, pos - begin), EVP_PKEY_PUBLIC_KEY);
    QP_TRY(key);
    keys.push_back(PublicOf(key->get()));
  }
  if (keys.empty()) return Error("rsa: no RSA PUBLIC KEY block found");
  return keys;
}

Result<RsaPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem) {
  auto key = DecodePem(pem, EVP_PKEY_KEYPAIR);
  QP_TRY(key);
  RsaPrivateKey out;
  out.pub = PublicOf(key->get());
  out.d = BnParam(key->get(), OSSL_PKEY_PARAM_RSA_D);
  if (out.d.empty()) return Error("rsa: the PEM block holds no private key");
  return out;
}

std::string RsaPublicKeyPem(const RsaPublicKey& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BnPtr n = ToBn(key.n), e = ToBn(key.e);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()))
    Fatal("OSSL_PARAM_BLD");
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx) <= 0 ||
      EVP_PKEY_fromdata(pctx, &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    Fatal("EVP_PKEY_fromdata");
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  PkeyPtr pkey(raw);

  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(pkey.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                         "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ectx || !OSSL_ENCODER_to_data(ectx, &data, &len)) Fatal("OSSL_ENCODER_to_data");
  OSSL_ENCODER_CTX_free(ectx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

RsaPrivateKey GenerateRsaKey(int bits) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) Fatal("EVP_PKEY_Q_keygen");
  RsaPrivateKey out;
  out.pub = PublicOf(key.get());
  out.d = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
  return out;
}

Result<Bytes> RsaPad(BytesView data, const RsaPublicKey& key, const RsaPadRandom* random) {
  if (data.size() > kMaxPadData) return Error("rsa_pad: data longer than 144 bytes");
  if (BN_num_bits(ToBn(key.n).get()) != 2048) return Error("rsa_pad: key is not 2048 bits");
  size_t padLen = kPaddedData - data.size();
  Bytes padding = random && random->padding ? random->padding(padLen) : RandomBytes(padLen);
  if (padding.size() != padLen) return Error("rsa_pad: wrong padding length");
  Bytes withPadding = Bytes(data) + padding;
  Bytes reversed = Reversed(withPadding);
  for (int attempt = 0; attempt < kMaxPadAttempts; ++attempt) {
    Bytes tempKey = random && random->tempKey ? random->tempKey() : RandomBytes(32);
    if (tempKey.size() != 32) return Error("rsa_pad: temp key must be 32 bytes");
    Bytes withHash = reversed + Digest(Md::kSha256, {tempKey, withPadding});
    auto aesEncrypted = AesIgeEncrypt(withHash, tempKey, ZeroIv());
    QP_TRY(aesEncrypted);
    Bytes keyAesEncrypted = Xor(tempKey, Sha256(*aesEncrypted)) + *aesEncrypted;
    if (CompareBig(keyAesEncrypted, key.n) >= 0) continue;  // redraw temp_key
    return PadBig(ModPow(keyAesEncrypted, key.e, key.n), kRsaBytes);
  }
  return Error("rsa_pad: no temp key gave a value below the modulus");
}

Result<Bytes> RsaPadDecrypt(BytesView encrypted, const RsaPrivateKey& key) {
  if (encrypted.size() > kRsaBytes || CompareBig(encrypted, key.pub.n) >= 0)
    return Error("rsa_pad: encrypted data out of range");
  Bytes keyAesEncrypted = PadBig(ModPow(encrypted, key.d, key.pub.n), kRsaBytes);
  if (keyAesEncrypted.size() != kRsaBytes) return Error("rsa_pad: key is not 2048 bits");
  BytesView aesEncrypted = BytesView(keyAesEncrypted).substr(32);
  Bytes tempKey = Xor(keyAesEncrypted.substr(0, 32), Sha256(aesEncrypted));
  auto withHash = AesIgeDecrypt(aesEncrypted, tempKey, ZeroIv());
  QP_TRY(withHash);
  Bytes withPadding = Reversed(BytesView(*withHash).substr(0, kPaddedData));
  Bytes hash = Digest(Md::kSha256, {tempKey, withPadding});
  if (CRYPTO_memcmp(hash.data(), withHash->data() + kPaddedData, 32) != 0)
    return Error("rsa_pad: hash mismatch");
  return withPadding;
}

}  // namespace qp::crypto
