// The program's handle on the Telegram credentials, and the five tool handlers as its
// operations. Built once by the tool set and only read afterwards, so handlers may run on
// several threads at once; each call builds its own TelegramClient with T().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "tools/arguments.h"
#include "mcp/tool.h"
#include "proxy/settings.h"
#include "telegram/client.h"

namespace qp::tools {


class Client {
 public:
  int64_t appID = 0;
  std::string appHash;
  std::string sessionPath;
  std::shared_ptr<const proxy::Settings> proxy;  // null: connect directly

  // A fresh Telegram client for one call.
  std::unique_ptr<telegram::TelegramClient> T() const {
    auto client = std::make_unique<telegram::TelegramClient>(appID, appHash, sessionPath);
    if (proxy) client->SetProxy(proxy);
    return client;
  }

  // Each returns one text item of compact JSON, or an error whose text is the chain of
  // prefixes the MCP client sees.
  Result<mcp::ToolResult> GetMe(EmptyArguments args) const;             // tg_me
  Result<mcp::ToolResult> GetDialogs(DialogsArguments args) const;      // tg_dialogs
  Result<mcp::ToolResult> GetHistory(HistoryArguments args) const;      // tg_dialog
  Result<mcp::ToolResult> SendDraft(DraftArguments args) const;         // tg_send
  Result<mcp::ToolResult> ReadHistory(ReadArguments args) const;        // tg_read
};

// Only stores its inputs: connecting happens inside each call.
inline Client New(int64_t appId, std::string appHash, std::string sessionPath,
                  std::shared_ptr<const proxy::Settings> proxy = nullptr) {
  return Client{appId, std::move(appHash), std::move(sessionPath), std::move(proxy)};
}

}  // namespace qp::tools
