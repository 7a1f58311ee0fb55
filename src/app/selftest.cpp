#include <cstdlib>
#include <string>

#include "app/tool_set.h"
#include "json/writer.h"
#include "log/log.h"

namespace qp::app {
namespace {

// Read afresh before each check that uses it; empty when unset.
std::string TestDialogName() {
  const char* name = std::getenv("TG_TEST_USERNAME");
  return name ? name : "";
}

const std::string& FirstText(const mcp::ToolResult& result) {
  static const std::string kNone;
  return result.content.empty() ? kNone : result.content.front().text;
}

}  // namespace

Status RunSelfTest(const tools::Client& client, bool readOnly) {
  auto me = client.GetMe({});
  QP_TRY(me, "get user");
  // The whole result, indented: the one check whose logged answer spans several lines.
  log::Info().RawJson("answer", json::Indent(mcp::EncodeToolResult(*me), 2)).Msg("Check GetMe: OK");

  tools::DialogsArguments dialogsArgs;
  dialogsArgs.onlyUnread = true;
  auto dialogs = client.GetDialogs(dialogsArgs);
  QP_TRY(dialogs, "get dialogs");
  log::Info().RawJson("answer", FirstText(*dialogs)).Msg("Check GetDialogs: OK");

  tools::HistoryArguments historyArgs;
  historyArgs.name = TestDialogName();
  auto history = client.GetHistory(historyArgs);
  // "histore" on purpose: users and scripts may match error texts, so this one stays as it is.
  QP_TRY(history, "get histore");
  log::Info().RawJson("answer", FirstText(*history)).Msg("Check GetHistory: OK");

  if (readOnly) {
    constexpr const char* kWhy = "read-only (TG_READ_ONLY): tg_send and tg_read are not offered";
    log::Info().Str("reason", kWhy).Msg("Check SendDraft: SKIP");
    log::Info().Str("reason", kWhy).Msg("Check ReadHistory: SKIP");
    return Status::Ok();
  }

  tools::DraftArguments draftArgs;
  draftArgs.name = TestDialogName();
  draftArgs.text = "test draft";
  if (auto draft = client.SendDraft(draftArgs); !draft) {
    log::Err(draft.error()).Msg("Check SendDraft: FAIL");
  } else {
    log::Info().RawJson("answer", FirstText(*draft)).Msg("Check SendDraft: OK");
  }

  tools::ReadArguments readArgs;
  readArgs.name = TestDialogName();
  if (auto read = client.ReadHistory(readArgs); !read) {
    log::Err(read.error()).Msg("Check ReadHistory: FAIL");
  } else {
    log::Info().RawJson("answer", FirstText(*read)).Msg("Check ReadHistory: OK");
  }
  return Status::Ok();
}

}  // namespace qp::app
