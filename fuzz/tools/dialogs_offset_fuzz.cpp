// The dialog offset token parser on arbitrary text: it never crashes, and every token it
// accepts prints as "end" or as a text that parses back into the same token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tl/names.h"
#include "tools/dialogs_offset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qp::tools::DialogsOffset token;
  if (!token.UnmarshalJSON(text)) return 0;
  const std::string printed = token.String();
  if (printed == "end") {
    namespace fields = qp::tl::fields;
    if (token.Peer && token.Peer->Long(fields::kUserId) + token.Peer->Long(fields::kChatId) +
                              token.Peer->Long(fields::kChannelId) != 0)
      std::abort();
    return 0;
  }
  qp::tools::DialogsOffset again;
  if (!again.UnmarshalJSON(printed) || again.String() != printed || again.MsgID != token.MsgID ||
      again.Date != token.Date || again.Peer->Name() != token.Peer->Name())
    std::abort();
  return 0;
}
