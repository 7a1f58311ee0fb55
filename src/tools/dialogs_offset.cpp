/*
 * Converts the continuation point of the dialog list to text and back in two ways. DialogsOffset
 * writes it as four readable fields joined by dashes, and its numbers are read back by
 * ParseDecimalInt64; OffsetSeal packs the same fields into a fixed 25-byte body, seals it and
 * writes it as hex. Both reduce the peer to a PeerRef, so an access hash is not carried and comes
 * back as 0, and both print "end" for a peer that reduces to none.
 */
#include "tools/dialogs_offset.h"

#include <limits>
#include <vector>

#include "common/hex.h"
#include "log/quote.h"
#include "telegram/names/peer.h"
#include "wire/endian.h"

namespace qp::tools {
namespace {

using telegram::PeerRef;

// The peer kinds of the text form, compared in this order when parsing.
struct PeerKind {
  std::string_view word;
  PeerRef::Kind kind;
};
constexpr PeerKind kKinds[] = {
    {"chan", PeerRef::Kind::kChannel},
    {"chat", PeerRef::Kind::kChat},
    {"user", PeerRef::Kind::kUser},
};

}  // namespace

Result<int64_t> ParseDecimalInt64(std::string_view text) {
  const std::string quoted = log::Quoted(text);
  auto syntax = [&] { return Error(ErrorKind::kUsage, "parsing " + quoted + ": invalid syntax"); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return syntax();
  // Accumulated as a negative number so that the minimum value fits.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return syntax();
    const int digit = c - '0';
    // Checked before multiplying, since signed overflow is undefined. The division truncates
    // toward zero: from -922337203685477580 a digit 8 passes and gives exactly the minimum, while
    // a 9 makes the bound -922337203685477579 and sets the flag. Scanning goes on after that, so a
    // later stray character is still reported as a syntax error.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // The minimum has no positive counterpart, so 9223372036854775808 is refused while
  // -9223372036854775808 is accepted.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return Error(ErrorKind::kUsage, "parsing " + quoted + ": value out of range");
  }
  return negative ? value : -value;
}

std::string DialogsOffset::Format() const {
  const PeerRef ref = PeerRef::FromInputPeer(peer);
  if (ref.IsNone()) return "end";
  for (const PeerKind& kind : kKinds) {
    if (kind.kind != ref.kind) continue;
    return std::string(kind.word) + "-" + std::to_string(ref.id) + "-" + std::to_string(messageId) +
           "-" + std::to_string(date);
  }
  return "end";
}

Result<DialogsOffset> DialogsOffset::Parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t dash = text.find('-', start);
    // Empty pieces are kept: "user-1-2-" gives four, the last one empty, and "user--5-2-3" gives
    // five, so a negative number cannot be written in this form.
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 4) return Error(ErrorKind::kUsage, "invalid format");

  const PeerKind* kind = nullptr;
  if (pieces[0].size() == 4) {
    for (const PeerKind& k : kKinds) {
      if (pieces[0] == k.word) {
        kind = &k;
        break;
      }
    }
  }
  if (!kind) return Error(ErrorKind::kUsage, "unknown peer type");

  DialogsOffset offset;
  auto id = ParseDecimalInt64(pieces[1]);
  QP_TRY(id, "invalid peer");
  offset.peer = PeerRef{kind->kind, *id}.ToInputPeer(0);
  auto msgId = ParseDecimalInt64(pieces[2]);
  QP_TRY(msgId, "invalid message ID");
  offset.messageId = *msgId;
  auto date = ParseDecimalInt64(pieces[3]);
  QP_TRY(date, "invalid date");
  offset.date = *date;
  return offset;
}

namespace {

constexpr size_t kBodySize = 1 + 3 * 8;  // peer kind, peer id, message ID, date

}  // namespace

std::string OffsetSeal::Seal(const DialogsOffset& offset) const {
  const PeerRef peer = PeerRef::FromInputPeer(offset.peer);
  if (peer.IsNone()) return "end";
  Bytes body(1, static_cast<char>(peer.kind));
  wire::PutLong(body, peer.id);
  wire::PutLong(body, offset.messageId);
  wire::PutLong(body, offset.date);
  return HexEncode(seal_.Seal(body));
}

Result<DialogsOffset> OffsetSeal::Open(std::string_view token) const {
  const Error foreign(ErrorKind::kUsage, "not an offset this server gave (pass the offset of the last answer, or none)");
  std::optional<Bytes> sealed = HexDecode(token);
  if (!sealed) return foreign;
  std::optional<Bytes> body = seal_.Open(*sealed, kBodySize);
  if (!body) return foreign;
  const auto kind = static_cast<PeerRef::Kind>(static_cast<unsigned char>((*body)[0]));
  // Checked after the cast because the enum can hold a byte value that names none of its kinds.
  if (kind != PeerRef::Kind::kUser && kind != PeerRef::Kind::kChat && kind != PeerRef::Kind::kChannel) return foreign;
  DialogsOffset offset;
  // The positions follow the order in Seal: kind at 0, peer ID at 1, message ID at 9, date at 17.
  // Both methods and kBodySize must change together.
  offset.peer = PeerRef{kind, wire::ReadLong(body->data() + 1)}.ToInputPeer(0);
  offset.messageId = wire::ReadLong(body->data() + 9);
  offset.date = wire::ReadLong(body->data() + 17);
  return offset;
}

}  // namespace qp::tools
