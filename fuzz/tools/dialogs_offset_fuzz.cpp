// The dialog offset token parser on arbitrary text: it never crashes, and every token it
// accepts prints as "end" or as a text that parses back into the same token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tl/names.h"
#include "tools/dialogs_offset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qp::Result<qp::tools::DialogsOffset> parsed = qp::tools::DialogsOffset::Parse(text);
  if (!parsed) return 0;
  const qp::tools::DialogsOffset& token = *parsed;
  const std::string printed = token.Format();
  if (printed == "end") {
    namespace fields = qp::tl::fields;
    if (token.peer && token.peer->Long(fields::kUserId) + token.peer->Long(fields::kChatId) +
                              token.peer->Long(fields::kChannelId) != 0)
      std::abort();
    return 0;
  }
  qp::Result<qp::tools::DialogsOffset> again = qp::tools::DialogsOffset::Parse(printed);
  if (!again || again->Format() != printed || again->messageId != token.messageId ||
      again->date != token.date || again->peer->Name() != token.peer->Name())
    std::abort();
  return 0;
}
