// Where a search continues: Telegram's paging position after one page, handed to the MCP client
// as an opaque token and taken back in the next call's `offset`. The token is sealed (TokenSeal,
// with the process's keys), so it tells the client nothing, not even
// which dialog the position lies in (which may be outside the allow list), and a forged or
// altered token, or one from an earlier process, is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "telegram/names/peer.h"

namespace qp::tools {

struct SearchOffset {
  enum class Kind : uint8_t { kDialog = 1, kGlobal = 2 };
  Kind kind = Kind::kDialog;
  int32_t id = 0;               // offset_id: the last message of the page
  int32_t rate = 0;             // global: offset_rate, Telegram's next_rate
  telegram::PeerRef peer;       // global: offset_peer, the dialog of the last message
  int64_t accessHash = 0;       //   with its access hash (0 for a basic group)

  // The token: standard base64 of a nonce, the sealed position and its tag.
  std::string Seal() const;
  // Error (kind kUsage): "invalid offset token", for anything Seal did not make in this
  // process, and for a token of the other kind than `want`.
  static Result<SearchOffset> Open(std::string_view token, Kind want);
};

}  // namespace qp::tools
