#include "json/writer.h"
#include "tools/answer.h"
#include "tools/client.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::GetMe(EmptyArguments) const {
  using telegram::Context;
  using telegram::TelegramClient;
  // The step does all the work here, encoding included.
  return Call<mcp::ToolResult>(
      TelegramClient::SelfRequest(), "invalid session",
      [](TelegramClient& client, const Context& ctx) -> Result<mcp::ToolResult> {
        auto self = client.FetchSelf(ctx);
        QP_TRY(self, "failed to get self info");
        const tl::Object& user = **self;
        json::Writer w;
        w.BeginObject()
            .Key("id").Int(user.Long("id"))
            .Key("first_name").String(user.Str("first_name"))
            .Key("last_name").String(user.Str("last_name"))
            .Key("username").String(user.Str("username"))
            .EndObject();
        return Answer(w.Take());
      });
}

}  // namespace qp::tools
