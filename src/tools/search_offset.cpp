/*
 * Turns a search position into a token and back. Seal lays the fields out as a 27-byte record,
 * encrypts it through TokenSeal and encodes it as base64; Open undoes these steps in reverse. Both
 * rely on the same field order, so the layout must change in both together.
 */
#include "tools/search_offset.h"

#include "common/bytes.h"
#include "json/base64.h"
#include "tools/token_seal.h"
#include "wire/endian.h"

namespace qp::tools {
namespace {

constexpr uint8_t kVersion = 1;
// version, kind, id, rate, peer kind, peer id, access hash
constexpr size_t kPositionSize = 1 + 1 + 4 + 4 + 1 + 8 + 8;

// Every refusal in Open gives this same error, so the client is not told which check failed.
Error Invalid() { return Error(ErrorKind::kUsage, "invalid offset token"); }

}  // namespace

std::string SearchOffset::Seal() const {
  Bytes position;
  position.push_back(static_cast<char>(kVersion));
  position.push_back(static_cast<char>(kind));
  wire::PutInt(position, id);
  wire::PutInt(position, rate);
  position.push_back(static_cast<char>(peer.kind));
  wire::PutLong(position, peer.id);
  wire::PutLong(position, accessHash);
  return json::Base64Encode(TokenSeal::Process().Seal(position));
}

Result<SearchOffset> SearchOffset::Open(std::string_view text, Kind want) {
  Result<std::string> raw = json::Base64Decode(text);
  if (!raw) return Invalid();
  std::optional<Bytes> position = TokenSeal::Process().Open(*raw, kPositionSize);
  if (!position) return Invalid();
  if (static_cast<uint8_t>((*position)[0]) != kVersion || static_cast<uint8_t>((*position)[1]) != static_cast<uint8_t>(want)) {
    return Invalid();
  }
  SearchOffset offset;
  offset.kind = want;
  // The positions follow from the field sizes: id at 2, rate at 6, peer kind at 10, peer id at 11,
  // access hash at 19. TokenSeal has already held the length to kPositionSize, so no read passes
  // the end.
  offset.id = static_cast<int32_t>(wire::ReadUInt(position->data() + 2));
  offset.rate = static_cast<int32_t>(wire::ReadUInt(position->data() + 6));
  const auto peerKind = static_cast<uint8_t>((*position)[10]);
  // Checked before the cast, so the enum never receives a number above kChannel.
  if (peerKind > static_cast<uint8_t>(telegram::PeerRef::Kind::kChannel)) return Invalid();
  offset.peer.kind = static_cast<telegram::PeerRef::Kind>(peerKind);
  offset.peer.id = wire::ReadLong(position->data() + 11);
  offset.accessHash = wire::ReadLong(position->data() + 19);
  return offset;
}

}  // namespace qp::tools
