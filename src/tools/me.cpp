/*
 * Fetches the logged-in account's own user object and answers with its ID, first and last name and
 * username as one JSON object.
 */
#include "json/writer.h"
#include "tools/answer.h"
#include "tools/client.h"
#include "tl/names.h"

namespace qp::tools {

Result<mcp::ToolResult> Client::GetMe(EmptyArguments, std::stop_token stop) const {
  using telegram::Context;
  using telegram::TelegramClient;
  // The step does all the work here, encoding included.
  return Call<mcp::ToolResult>(
      "invalid session", stop,
      [](TelegramClient& client, const Context& ctx) -> Result<mcp::ToolResult> {
        auto self = client.FetchSelf(ctx);
        QP_TRY(self, "failed to get self info");
        // The first * unwraps the result and the second the pointer inside it, which is valid only
        // after QP_TRY has returned on failure.
        const tl::Object& user = **self;
        json::Writer w;
        w.BeginObject()
            .Key("id").Int(user.Long(tl::fields::kId))
            .Key("first_name").String(user.Str(tl::fields::kFirstName))
            .Key("last_name").String(user.Str(tl::fields::kLastName))
            .Key("username").String(user.Str(tl::fields::kUsername))
            .EndObject();
        return Answer(w.Take());
      });
}

}  // namespace qp::tools
