#include "tools/search_offset.h"

#include <array>

#include "common/bytes.h"
#include "crypto/crypto.h"
#include "json/base64.h"

namespace qp::tools {
namespace {

constexpr size_t kNonceSize = 16, kTagSize = 16;
constexpr uint8_t kVersion = 1;
// version, kind, id, rate, peer kind, peer id, access hash
constexpr size_t kPositionSize = 1 + 1 + 4 + 4 + 1 + 8 + 8;

struct Keys {
  Bytes encrypt, authenticate;
};
// Drawn at the first use; a token lives as long as the process that made it.
const Keys& ProcessKeys() {
  static const Keys keys{crypto::RandomBytes(32), crypto::RandomBytes(32)};
  return keys;
}

Bytes Tag(BytesView nonceAndSealed) {
  Bytes mac = crypto::HmacSha256(ProcessKeys().authenticate, nonceAndSealed);
  mac.resize(kTagSize);
  return mac;
}

void Crypt(char* data, size_t n, BytesView nonce) {
  crypto::AesCtr ctr(ProcessKeys().encrypt, nonce);
  ctr.Apply(data, n);
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t GetLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

Error Invalid() { return Error(ErrorKind::kUsage, "invalid offset token"); }

}  // namespace

std::string SearchOffset::Seal() const {
  std::string position;
  position.push_back(static_cast<char>(kVersion));
  position.push_back(static_cast<char>(kind));
  PutLE(position, static_cast<uint32_t>(id), 4);
  PutLE(position, static_cast<uint32_t>(rate), 4);
  position.push_back(static_cast<char>(peer.kind));
  PutLE(position, static_cast<uint64_t>(peer.id), 8);
  PutLE(position, static_cast<uint64_t>(accessHash), 8);

  const Bytes nonce = crypto::RandomBytes(kNonceSize);
  Crypt(position.data(), position.size(), nonce);
  std::string token(nonce.begin(), nonce.end());
  token += position;
  const Bytes tag = Tag(Bytes(token));
  token.append(tag.begin(), tag.end());
  return json::Base64Encode(token);
}

Result<SearchOffset> SearchOffset::Open(std::string_view text, Kind want) {
  Result<std::string> raw = json::Base64Decode(text);
  if (!raw || raw->size() != kNonceSize + kPositionSize + kTagSize) return Invalid();
  const std::string_view sealed(raw->data(), kNonceSize + kPositionSize);
  const Bytes tag = Tag(Bytes(sealed));
  // Compared in full whatever differs, so the time taken says nothing about the tag.
  unsigned char diff = 0;
  for (size_t i = 0; i < kTagSize; ++i) diff |= static_cast<unsigned char>(tag[i] ^ (*raw)[sealed.size() + i]);
  if (diff != 0) return Invalid();

  std::string position(raw->substr(kNonceSize, kPositionSize));
  Crypt(position.data(), position.size(), Bytes(raw->substr(0, kNonceSize)));
  if (static_cast<uint8_t>(position[0]) != kVersion || static_cast<uint8_t>(position[1]) != static_cast<uint8_t>(want)) {
    return Invalid();
  }
  SearchOffset offset;
  offset.kind = want;
  offset.id = static_cast<int32_t>(GetLE(position, 2, 4));
  offset.rate = static_cast<int32_t>(GetLE(position, 6, 4));
  const auto peerKind = static_cast<uint8_t>(position[10]);
  if (peerKind > static_cast<uint8_t>(telegram::PeerRef::Kind::kChannel)) return Invalid();
  offset.peer.kind = static_cast<telegram::PeerRef::Kind>(peerKind);
  offset.peer.id = static_cast<int64_t>(GetLE(position, 11, 8));
  offset.accessHash = static_cast<int64_t>(GetLE(position, 19, 8));
  return offset;
}

}  // namespace qp::tools
