// The dialog offset token parser on arbitrary text: it never crashes, and every token it
// accepts prints as "end" or as a text that parses back into the same token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/dialogs_offset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qp::tools::DialogsOffset token;
  if (!token.UnmarshalJSON(text)) return 0;
  const std::string printed = token.String();
  if (printed == "end") {
    if (token.Peer && token.Peer->Long("user_id") + token.Peer->Long("chat_id") +  // tl-names: skip
                              token.Peer->Long("channel_id") != 0)  // tl-names: skip
      std::abort();
    return 0;
  }
  qp::tools::DialogsOffset again;
  if (!again.UnmarshalJSON(printed) || again.String() != printed || again.MsgID != token.MsgID ||
      again.Date != token.Date || again.Peer->Name() != token.Peer->Name())
    std::abort();
  return 0;
}
