#include "json/writer.h"
#include "tools/answer.h"
#include "tools/client.h"

namespace qp::tools {

// The callback does all the work here, encoding included.
Result<mcp::ToolResult> Client::GetMe(EmptyArguments) const {
  auto client = T();
  client->SendFirstBeside(telegram::TelegramClient::SelfRequest());
  mcp::ToolResult answer;
  Status run = client->RunWith([&](const telegram::Context& ctx) -> Status {
    auto self = client->FetchSelf(ctx);
    QP_TRY(self, "failed to get self info");
    const tl::Object& user = **self;
    json::Writer w;
    w.BeginObject()
        .Key("id").Int(user.Long("id"))
        .Key("first_name").String(user.Str("first_name"))
        .Key("last_name").String(user.Str("last_name"))
        .Key("username").String(user.Str("username"))
        .EndObject();
    answer = Answer(w.Take());
    return Status::Ok();
  });
  QP_TRY(run, "invalid session");
  return answer;
}

}  // namespace qp::tools
