// Arbitrary "arguments" text decoded into each argument record. A decoded record must hold
// exactly what the last matching member said; every outcome must write as readable JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

using namespace qp;
using namespace qp::mcp;
using qp::tools::DialogsArguments;
using qp::tools::HistoryArguments;

namespace {

// The value that decoding should leave in the field `key`, following the matching rules.
const json::Value* LastNonNull(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (json::EqualFold(m.key, key) && !m.value.IsNull()) found = &m.value;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = json::Parse(text);
  if (!args) return 0;
  auto history = internal::DecodeArguments<HistoryArguments>(&*args);
  if (history) {
    const json::Value* name = LastNonNull(*args, "name");
    const json::Value* offset = LastNonNull(*args, "offset");
    fuzz::Require(history->name == (name ? name->text : ""));
    fuzz::Require(history->offset == (offset ? offset->integer : 0));
  }
  auto dialogs = internal::DecodeArguments<DialogsArguments>(&*args);
  if (dialogs) {
    const json::Value* unread = LastNonNull(*args, "only_unread");
    fuzz::Require(dialogs->onlyUnread == (unread ? unread->boolean : false));
  }
  json::Value params;
  params.kind = json::Kind::kObject;
  params.members.resize(2);
  params.members[0].key = "name";
  params.members[0].value.kind = json::Kind::kString;
  params.members[1].key = "arguments";
  params.members[1].value = std::move(*args);
  for (const char* tool : {"tg_me", "tg_dialogs", "tg_dialog", "tg_topics", "tg_send", "tg_read"}) {
    params.members[0].value.text = tool;
    auto out = fuzz::Tools().Call(&params);
    fuzz::Require(out.has_value());
    fuzz::RequireReadable(*out);
  }
  return 0;
}
