// MTProto 2.0 message encryption: message keys, AES key/iv derivation, packets.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace qp::crypto {

using namespace internal;

namespace {

constexpr size_t kAuthKeySize = 256;
constexpr size_t kHeader = 24;     // auth_key_id + msg_key
constexpr size_t kPlainHead = 32;  // salt, session_id, msg_id, seq_no, length

// Walks from the last byte down, so the most significant byte is shifted in first: 10 02 00 00
// reads as 0x210, or 528. The unsigned cast stops bytes of 0x80 and above from sign-extending into
// the result. The caller ensures that off + n lies within s.
uint64_t ReadLe(BytesView s, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[off + i]);
  return v;
}

// The key is bytes 8 to 23 of a SHA-256 over 32 auth key bytes and the whole plaintext, padding
// included. With x = 8 those auth key bytes are 96 to 127.
void MessageKeyInto(BytesView authKey, BytesView plaintext, int x, unsigned char out[16]) {
  unsigned char large[32];
  DigestInto(Md::kSha256, {authKey.substr(88 + x, 32), plaintext}, large);
  std::memcpy(out, large + 8, 16);
}

}  // namespace

Bytes MessageKey(BytesView authKey, BytesView plaintext, int x) {
  unsigned char key[16];
  MessageKeyInto(authKey, plaintext, x, key);
  return Bytes(View(key, 16));
}

MessageKeys DeriveMessageKeys(BytesView authKey, BytesView msgKey, int x) {
  unsigned char a[32], b[32];
  DigestInto(Md::kSha256, {msgKey, authKey.substr(x, 36)}, a);
  DigestInto(Md::kSha256, {authKey.substr(40 + x, 36), msgKey}, b);
  MessageKeys keys;
  keys.key.reserve(32);
  // 8 + 16 + 8 bytes make the 32-byte key; the iv takes the same positions with the two digests
  // swapped, so no digest byte is used twice.
  keys.key.append(View(a, 8)).append(View(b + 8, 16)).append(View(a + 24, 8));
  keys.iv.reserve(32);
  keys.iv.append(View(b, 8)).append(View(a + 8, 16)).append(View(b + 24, 8));
  return keys;
}

Bytes EncryptMessage(BytesView authKey, BytesView plaintext, int x) {
  // Nothing is padded here: the caller passes whole 16-byte blocks, and gets an empty result on
  // failure.
  if (authKey.size() != kAuthKeySize || plaintext.size() % 16 != 0) return Bytes();
  unsigned char msgKey[16];
  MessageKeyInto(authKey, plaintext, x, msgKey);
  MessageKeys keys = DeriveMessageKeys(authKey, View(msgKey, 16), x);
  auto encrypted = AesIgeEncrypt(plaintext, keys.key, keys.iv);
  if (!encrypted) return Bytes();
  Bytes packet;
  packet.reserve(kHeader + encrypted->size());
  packet.append(AuthKeyIdBytes(authKey)).append(View(msgKey, 16)).append(*encrypted);
  return packet;
}

Result<Bytes> DecryptMessage(BytesView authKey, BytesView packet, int x) {
  // One text for every failure, so that a forger learns nothing about which check failed.
  const Error rejected("invalid encrypted message");
  if (authKey.size() != kAuthKeySize) return Error("invalid auth key length");
  // At least 24 + 32 = 56 bytes, so the fixed offsets read below, the length at 28 among them,
  // exist.
  if (packet.size() < kHeader + kPlainHead || (packet.size() - kHeader) % 16 != 0)
    return rejected;
  BytesView msgKey = packet.substr(8, 16);
  MessageKeys keys = DeriveMessageKeys(authKey, msgKey, x);
  auto plaintext = AesIgeDecrypt(packet.substr(kHeader), keys.key, keys.iv);
  if (!plaintext) return rejected;
  unsigned char computed[16];
  // msg_key is a digest of the plaintext, so it can be checked only after decrypting.
  MessageKeyInto(authKey, *plaintext, x, computed);
  bool keyOk = EqualConstantTime(computed, msgKey.data(), 16);
  bool idOk = EqualConstantTime(AuthKeyIdBytes(authKey).data(), packet.data(), 8);
  // Going through int32_t turns ff ff ff ff into -1, which the sign test rejects.
  int64_t length = static_cast<int32_t>(ReadLe(*plaintext, 28, 4));
  // A 64-byte plaintext allows a length of at most 32. How much padding follows is not checked
  // here.
  bool lengthOk = length >= 0 && length % 4 == 0 &&
                  kPlainHead + static_cast<uint64_t>(length) <= plaintext->size();
  if (!(keyOk & idOk & lengthOk)) return rejected;
  return plaintext;
}

}  // namespace qp::crypto
