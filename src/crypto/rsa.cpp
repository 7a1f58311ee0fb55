// Server RSA keys: fingerprints, key generation and RSA_PAD in both directions. (Reading and
// writing their PEM form is pem.cpp's.)
#include "crypto/bignum.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace qp::crypto {

using namespace internal;

namespace {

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

RsaPrivateKey GenerateRsaKey(int bits) {
  RsaPrivateKey key = GenerateRsaKeyPair(bits);
  key.pub.fingerprint = RsaFingerprint(key.pub.n, key.pub.e);
  return key;
}

Result<Bytes> RsaPad(BytesView data, const RsaPublicKey& key, const RsaPadRandom* random) {
  if (data.size() > kMaxPadData) return Error("rsa_pad: data longer than 144 bytes");
  if (BigNum::FromBytes(key.n).Bits() != 2048) return Error("rsa_pad: key is not 2048 bits");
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
  if (!EqualConstantTime(hash.data(), withHash->data() + kPaddedData, 32))
    return Error("rsa_pad: hash mismatch");
  return withPadding;
}

}  // namespace qp::crypto
