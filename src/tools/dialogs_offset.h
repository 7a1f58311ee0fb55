// The dialog offset token: the continuation point of the dialog list (offset date, offset
// message ID, offset peer), handed to the MCP client as "kind-peer-message-date" and taken back
// unchanged in the next call's `offset` argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tl/tl.h"
#include "tools/token_seal.h"

namespace qp::tools {

struct DialogsOffset {
  int64_t messageId = 0;
  int64_t date = 0;
  // inputPeerUser, inputPeerChat or inputPeerChannel carrying only the ID; null when absent.
  tl::ObjectPtr peer;

  // The text form: "user-5-2-3", "chat-...", "chan-..."; "end" when the peer is absent, of
  // another kind or 0.
  std::string Format() const;
  // The offset of a text form. Errors (kind kUsage): "invalid format", "unknown peer type",
  // "invalid peer: ...", "invalid message ID: ...", "invalid date: ...".
  static Result<DialogsOffset> Parse(std::string_view text);
};

// With an allow list the offset must not show which dialog it points to (its peer, message and
// date belong to a dialog that may be outside the list), nor may a made-up one be taken: the
// peer, message ID and date are sealed (TokenSeal, as hex), all tokens of one length, under keys
// of the seal's own. "end" stays "end".
class OffsetSeal {
 public:
  std::string Seal(const DialogsOffset& offset) const;
  // The offset of a token this seal made. Anything else (another process's token, a plain
  // one, a changed one) fails with "not an offset this server gave (pass the offset of the
  // last answer, or none)", of kind kUsage.
  Result<DialogsOffset> Open(std::string_view token) const;

 private:
  TokenSeal seal_;
};

// A signed decimal 64-bit integer: optional sign, then one or more digits and nothing else.
// The error names the text and says whether its syntax or its range is wrong.
Result<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace qp::tools
