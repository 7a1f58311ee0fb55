#include "app/tool_set.h"

namespace qp::app {

Status SetUpTools(mcp::McpServer& server, const tools::Client& client, ToolSetOptions options) {
  if (options.dry) return RunSelfTest(client, options.readOnly);
  return RegisterTools(server, client, options.readOnly);
}

Status RegisterTools(mcp::McpServer& server, const tools::Client& client, bool readOnly) {
  const tools::Client* c = &client;
  // "register tool", without the tool's name, on purpose: error texts stay as they are.
  QP_TRY(server.AddTool("tg_me", "Get current telegram account info",
                        [c](tools::EmptyArguments a) { return c->GetMe(a); }),
         "register tool");
  QP_TRY(server.AddTool("tg_dialogs", "Get list of telegram dialogs (chats, channels, users)",
                        [c](tools::DialogsArguments a) { return c->GetDialogs(std::move(a)); }),
         "register dialogs tool");
  // tg_dialog and tg_send share the dialog list's prefix.
  QP_TRY(server.AddTool("tg_dialog", "Get messages of telegram dialog (channel, user)",
                        [c](tools::HistoryArguments a) { return c->GetHistory(std::move(a)); }),
         "register dialogs tool");
  QP_TRY(server.AddTool("tg_search", "Search messages in one dialog or in all dialogs",
                        [c](tools::SearchArguments a) { return c->Search(std::move(a)); }),
         "register search tool");
  if (readOnly) return Status::Ok();
  QP_TRY(server.AddTool("tg_send", "Send draft message to dialog (channel, user)",
                        [c](tools::DraftArguments a) { return c->SendDraft(std::move(a)); }),
         "register dialogs tool");
  QP_TRY(server.AddTool("tg_read", "Mark dialog messages as read (channel, user)",
                        [c](tools::ReadArguments a) { return c->ReadHistory(std::move(a)); }),
         "register read tool");
  return Status::Ok();
}

}  // namespace qp::app
