// The program's handle on the Telegram credentials, and the tool handlers as its
// operations. Built once by the tool set and only read afterwards, so handlers may run on
// several threads at once; each call builds its own TelegramClient (FreshTelegramClient). With
// a kept connection those clients share one connection to the home data centre, which stays
// open between calls (telegram::ConnectionKeeper); without, each call connects on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "tools/arguments.h"
#include "mcp/tool.h"
#include "proxy/settings.h"
#include "telegram/connection/client.h"
#include "telegram/connection/keeper.h"
#include "telegram/names/peer_cache.h"
#include "tools/scope.h"

namespace qp::tools {

class Client {
 public:
  // Only stores its inputs: connecting happens inside each call. With `keepConnection` the
  // calls keep their connection open between them. With `proxy` every connection goes through it.
  Client(int64_t id, std::string hash, std::string session, bool keepConnection = false,
         std::shared_ptr<const proxy::Settings> via = nullptr)
      : appId(id),
        appHash(std::move(hash)),
        sessionPath(std::move(session)),
        keeper(keepConnection ? std::make_shared<telegram::ConnectionKeeper>() : nullptr),
        proxy(std::move(via)) {}

  int64_t appId = 0;
  std::string appHash;
  std::string sessionPath;
  std::shared_ptr<telegram::ConnectionKeeper> keeper;  // null: no connection kept
  // The dialogs that tg_dialogs lists, tg_search finds messages in, and tg_dialog, tg_send and
  // tg_read may touch.
  DialogScope scope;
  std::shared_ptr<const proxy::Settings> proxy;  // null: connect directly
  // A call gives up reaching Telegram after connectLimit and ends, whatever happens, within
  // callLimit: well before the 60 seconds after which MCP clients give up on a request
  // themselves, so that the person sees quillpost's reason instead of a bare timeout.
  std::chrono::milliseconds connectLimit{kConnectLimit};
  std::chrono::milliseconds callLimit{kCallLimit};
  static constexpr std::chrono::milliseconds kConnectLimit{30000};
  static constexpr std::chrono::milliseconds kCallLimit{40000};
  // The users, groups and channels that the account's answers carried, for the life of the
  // process: what addresses a dialog named "user(<id>)" or "channel(<id>)".
  std::shared_ptr<telegram::PeerCache> peers = std::make_shared<telegram::PeerCache>();

  // A fresh Telegram client for one call.
  std::unique_ptr<telegram::TelegramClient> FreshTelegramClient() const {
    auto client = std::make_unique<telegram::TelegramClient>(appId, appHash, sessionPath, keeper.get());
    if (proxy) client->SetProxy(proxy);
    client->SetReadyTimeout(connectLimit);
    client->SetRunLimit(callLimit);
    return client;
  }

  // Each returns one text item of compact JSON, or an error whose text is the chain of
  // prefixes the MCP client sees.
  // Once `stop` is signalled (the call was cancelled) no further Telegram request is sent.
  Result<mcp::ToolResult> GetMe(EmptyArguments args, std::stop_token stop = {}) const;         // tg_me
  Result<mcp::ToolResult> GetDialogs(DialogsArguments args, std::stop_token stop = {}) const;  // tg_dialogs
  Result<mcp::ToolResult> GetHistory(HistoryArguments args, std::stop_token stop = {}) const;  // tg_dialog
  Result<mcp::ToolResult> GetTopics(TopicsArguments args, std::stop_token stop = {}) const;    // tg_topics
  Result<mcp::ToolResult> Search(SearchArguments args, std::stop_token stop = {}) const;       // tg_search
  Result<mcp::ToolResult> SendDraft(DraftArguments args, std::stop_token stop = {}) const;     // tg_send
  Result<mcp::ToolResult> ReadHistory(ReadArguments args, std::stop_token stop = {}) const;    // tg_read

 private:
  // The Telegram part of one tool call: a fresh client (FreshTelegramClient) that runs
  // `step(client, ctx)` at once, so that its first request goes out with the connection's first
  // request, and keeps what it returns. A failed run, the step's own error included, comes back behind `prefix`.
  // Once `stop` is signalled the step's requests fail instead of being sent.
  template <typename Out, typename Step>
  Result<Out> Call(std::string_view prefix, std::stop_token stop, Step&& step) const {
    auto client = FreshTelegramClient();
    client->StartCallbackAtOnce();
    client->StopOn(std::move(stop));
    std::optional<Out> kept;
    Status run = client->RunWith([&](const telegram::Context& ctx) -> Status {
      Result<Out> got = step(*client, ctx);
      if (!got) return std::move(got).error();
      kept = std::move(*got);
      return Status::Ok();
    });
    QP_TRY(run, prefix);
    return std::move(*kept);
  }
  template <typename Out, typename Step>
  Result<Out> Call(std::string_view prefix, Step&& step) const {
    return Call<Out>(prefix, std::stop_token(), std::forward<Step>(step));
  }
};

}  // namespace qp::tools
