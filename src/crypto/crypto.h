// Cryptography of MTProto 2.0 and two-step verification, the same on every backend (OpenSSL on
// Linux, libgcrypt for the Windows build: see backend.h).
// Big numbers travel as big-endian byte strings. This header is the contract that the client,
// the sandbox and the login code are written against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::crypto {

// ---- Hashes and randomness ----------------------------------------------------------------
Bytes Sha1(BytesView data);
Bytes Sha256(BytesView data);
Bytes Sha512(BytesView data);
Bytes Pbkdf2HmacSha512(BytesView password, BytesView salt, int iterations, size_t outLen);
Bytes HmacSha256(BytesView key, BytesView data);  // RFC 2104 over SHA-256, 32 bytes
Bytes RandomBytes(size_t n);  // secure randomness (the kernel's getrandom); aborts if it fails

// 32 bytes that look like an X25519 public key (RFC 7748, little endian): the u-coordinate of
// a random point on Curve25519, for a TLS key_share that must hold a real curve point.
Bytes X25519PublicKey();

// ---- AES ----------------------------------------------------------------------------------
// AES-IGE with a 16- or 32-byte key and a 32-byte iv (iv[0:16] is the previous ciphertext
// block, iv[16:32] the previous plaintext block). Data length must be a multiple of 16.
Result<Bytes> AesIgeEncrypt(BytesView data, BytesView key, BytesView iv);
Result<Bytes> AesIgeDecrypt(BytesView data, BytesView key, BytesView iv);

// AES-256-CTR keystream for the obfuscated transport; the iv is the initial 128-bit
// big-endian counter. Apply() transforms in place and keeps its position.
class AesCtr {
 public:
  AesCtr(BytesView key32, BytesView iv16);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;
  void Apply(char* data, size_t n);

 private:
  void* ctx_ = nullptr;
};

// ---- Big numbers ----------------------------------------------------------------------------
// base^exp mod mod, without leading zeros ("" for a zero modulus). With an odd modulus the
// exponent is handled in constant time.
Bytes ModPow(BytesView base, BytesView exp, BytesView mod);
int CompareBig(BytesView a, BytesView b);  // -1, 0, 1 as numbers
// Left-pads with zeros to width; a number that needs more bytes comes back minimal.
Bytes PadBig(BytesView n, size_t width);

// ---- RSA ----------------------------------------------------------------------------------
struct RsaPublicKey {
  Bytes n;  // big-endian modulus, minimal
  Bytes e;  // big-endian exponent, minimal
  int64_t fingerprint = 0;  // last 8 bytes of SHA1(tl_bytes(n) + tl_bytes(e)), little-endian
};
struct RsaPrivateKey {
  RsaPublicKey pub;
  Bytes d;
};
int64_t RsaFingerprint(BytesView n, BytesView e);
// Every "RSA PUBLIC KEY" (PKCS#1) or "PUBLIC KEY" (SPKI) RSA block of a PEM text; other
// blocks are skipped. A text without any such block is an error.
Result<std::vector<RsaPublicKey>> ParseRsaPublicKeysPem(std::string_view pem);
// "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8) PEM; used by the sandbox.
Result<RsaPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem);
std::string RsaPublicKeyPem(const RsaPublicKey& key);  // PKCS#1 "RSA PUBLIC KEY" block
RsaPrivateKey GenerateRsaKey(int bits = 2048);

// RSA_PAD of the key exchange: data (at most 144 bytes) -> 256 bytes. The random sources
// can be replaced for known-answer tests: `padding` gives the random tail that fills data to
// 192 bytes, `tempKey` is called once per attempt.
struct RsaPadRandom {
  std::function<Bytes(size_t)> padding;
  std::function<Bytes()> tempKey;
};
Result<Bytes> RsaPad(BytesView data, const RsaPublicKey& key, const RsaPadRandom* random = nullptr);
// Server side: undoes RSA_PAD, checks the SHA256 and returns data_with_padding (192 bytes).
Result<Bytes> RsaPadDecrypt(BytesView encrypted, const RsaPrivateKey& key);

// ---- Key exchange -------------------------------------------------------------------------
// pq < 2^63, product of two primes: returns {p, q} with p < q. Anything else (a prime, a
// product of more than two primes, a number below 4) is an error.
Result<std::pair<uint64_t, uint64_t>> FactorizePq(uint64_t pq);
// Whether a 64-bit number is prime (deterministic).
bool IsPrime(uint64_t n);
struct TmpAes {
  Bytes key;  // 32
  Bytes iv;   // 32
};
TmpAes DeriveTmpAes(BytesView newNonce, BytesView serverNonce);
// The encrypted_data of server_DH_params_ok and set_client_DH_params: AES-IGE under the
// temporary key of SHA1(inner) + inner + `random` padding up to whole blocks (random is called
// only when padding is needed).
Result<Bytes> SealDhInnerData(BytesView inner, const TmpAes& tmp, const std::function<Bytes(size_t)>& random);
// Opening takes two steps, since only the reader of the inner object knows where it ends:
// OpenDhInnerData decrypts into `opened` (the inner object starts at its byte 20), then
// CheckDhInnerData compares the hash over its first `used` bytes and allows less than 16 bytes
// of padding after them.
enum class DhInnerFault { kNone, kBadLength, kUndecryptable, kHashMismatch, kTooMuchPadding };
DhInnerFault OpenDhInnerData(BytesView encrypted, const TmpAes& tmp, Bytes& opened);
DhInnerFault CheckDhInnerData(BytesView opened, size_t used);
// new_nonce_hash{1,2,3}: last 16 bytes of SHA1(new_nonce + [n] + auth_key_aux_hash).
Bytes NewNonceHash(BytesView newNonce, BytesView authKey, uint8_t n);
Bytes AuthKeyAuxHash(BytesView authKey);  // SHA1(auth_key)[0:8]
Bytes AuthKeyIdBytes(BytesView authKey);  // SHA1(auth_key)[12:20]
int64_t AuthKeyId(BytesView authKey);     // the same 8 bytes read little-endian
// Salt after the key exchange: new_nonce[0:8] XOR server_nonce[0:8], read little-endian.
int64_t InitialSalt(BytesView newNonce, BytesView serverNonce);

// Diffie-Hellman checks (client and SRP): p is a 2048-bit safe prime and g generates the
// quadratic-residue subgroup as MTProto requires. The prime Telegram serves is known good; any
// other prime is tested once (a fraction of a second) and the answer cached.
Status CheckDhParams(BytesView p, int32_t g);
// 1 < x < p - 1 and 2^{2048-64} <= x <= p - 2^{2048-64}.
Status CheckDhValue(BytesView x, BytesView p);

// ---- MTProto 2.0 messages -----------------------------------------------------------------
struct MessageKeys {
  Bytes key;  // 32
  Bytes iv;   // 32
};
// msg_key = SHA256(auth_key[88+x : 120+x] + plaintext)[8:24]; x = 0 client->server, 8 back.
Bytes MessageKey(BytesView authKey, BytesView plaintext, int x);
MessageKeys DeriveMessageKeys(BytesView authKey, BytesView msgKey, int x);
// auth_key_id + msg_key + AES-IGE(plaintext). The plaintext must already hold its padding
// (a multiple of 16 bytes, 12..1024 padding bytes). Returns "" when the key is not 256 bytes
// or the plaintext not a multiple of 16 bytes.
Bytes EncryptMessage(BytesView authKey, BytesView plaintext, int x);
// Checks the packet length, auth_key_id, msg_key (constant time) and the plaintext's length
// field (non-negative, a multiple of 4, within the plaintext) and returns the plaintext,
// padding included. Every failure gives the same error. Session id, padding size and msg_id
// checks are the session's job (wire::DecodeInnerMessage helps).
Result<Bytes> DecryptMessage(BytesView authKey, BytesView packet, int x);


// ---- Two-step verification (SRP) ----------------------------------------------------------
struct SrpAnswer {
  Bytes A;   // 256 bytes
  Bytes M1;  // 32 bytes
};
// passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow. `a` is the client's
// 256-byte secret: empty draws a random one (redrawn until A and u pass their checks), a fixed
// one is for tests. Checks g and p first, then 0 < srp_B < p and that B - k*v is safe.
Result<SrpAnswer> ComputeSrp(BytesView password, BytesView salt1, BytesView salt2, int32_t g,
                             BytesView p, BytesView srpB, BytesView a);

}  // namespace qp::crypto
