/*
 * Encrypts and authenticates small byte strings under two separate random keys. Seal encrypts
 * first and then tags the IV together with the ciphertext; Open checks length and tag before it
 * decrypts.
 */
#include "tools/token_seal.h"

#include "crypto/crypto.h"

namespace qp::tools {
namespace {

constexpr size_t kIvSize = 16;
constexpr size_t kTagSize = 16;

}  // namespace

TokenSeal::TokenSeal() : encKey_(crypto::RandomBytes(32)), macKey_(crypto::RandomBytes(32)) {}

const TokenSeal& TokenSeal::Process() {
  // A local static is initialised once, even when several threads make the first call together.
  static const TokenSeal seal;
  return seal;
}

Bytes TokenSeal::Seal(BytesView body) const {
  // Until the body is appended, sealed is just the IV. It must be new for each token, because CTR
  // repeats its key stream when key and IV repeat.
  Bytes sealed = crypto::RandomBytes(kIvSize);
  Bytes encrypted(body);
  crypto::AesCtr(encKey_, sealed).Apply(encrypted.data(), encrypted.size());
  sealed += encrypted;
  sealed += crypto::HmacSha256(macKey_, sealed).substr(0, kTagSize);
  return sealed;
}

std::optional<Bytes> TokenSeal::Open(BytesView sealed, size_t bodySize) const {
  // The slicing and indexing below rely on this exact length: a 27-byte body needs 59 bytes.
  if (sealed.size() != kIvSize + bodySize + kTagSize) return std::nullopt;
  const Bytes mac = crypto::HmacSha256(macKey_, sealed.substr(0, kIvSize + bodySize));
  // Constant time: how much of a forged tag was right must not show.
  unsigned char diff = 0;
  for (size_t i = 0; i < kTagSize; ++i) diff |= static_cast<unsigned char>(mac[i] ^ sealed[kIvSize + bodySize + i]);
  if (diff != 0) return std::nullopt;
  Bytes body(sealed.substr(kIvSize, bodySize));
  crypto::AesCtr(encKey_, sealed.substr(0, kIvSize)).Apply(body.data(), body.size());
  return body;
}

}  // namespace qp::tools
