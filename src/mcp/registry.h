// The tool registry behind "tools/list" and "tools/call". Filled before the endpoint starts,
// frozen (its list rendered once) at start, read-only afterwards.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/reader.h"
#include "mcp/record.h"
#include "mcp/revision.h"
#include "mcp/tool.h"

namespace qp::mcp {

struct ToolEntry {
  std::string name;
  std::string description;
  std::string inputSchema;  // compact JSON, built once at registration
  // Decodes the call's "arguments" (nullptr when absent) and runs the handler, which may stop
  // early once the stop token is signalled (the client cancelled the call). Errors come back
  // with their final text (decoding or "handler returned an error" prefixes included).
  std::function<Result<ToolResult>(const json::Value* arguments, std::stop_token stop)> call;
  // Shown from the revisions that have them (revision.h); empty when the tool has none.
  std::string title;
  ToolAnnotations annotations;
  std::string outputSchema;  // compact JSON, built at registration from the answer record
};

namespace internal {
// The argument record type taken by a handler (a lambda, function object or function).
// A handler may take a std::stop_token after the record, to give up when the call is cancelled.
template <class F>
struct HandlerArgument : HandlerArgument<decltype(&F::operator())> {};
template <class C, class R, class A, class... Stop>
struct HandlerArgument<R (C::*)(A, Stop...) const> { using type = std::remove_cvref_t<A>; };
template <class C, class R, class A, class... Stop>
struct HandlerArgument<R (C::*)(A, Stop...)> { using type = std::remove_cvref_t<A>; };
template <class R, class A, class... Stop>
struct HandlerArgument<R (*)(A, Stop...)> { using type = std::remove_cvref_t<A>; };

// "arguments" of a call into a fresh record of type R, with the error texts of tool errors.
// Clients leave "arguments" out, or send null, for a tool called without arguments: both are
// taken as an empty object.
template <ArgumentRecord R>
Result<R> DecodeArguments(const json::Value* arguments) {
  if (!arguments || arguments->IsNull()) return R{};
  Result<R> r = DecodeRecord<R>(*arguments);
  QP_TRY(r, "failed to unmarshal arguments");
  return r;
}
}  // namespace internal

// A tool entry for a handler that takes one argument record by value, and optionally a
// std::stop_token, and returns Result<ToolResult>; the record type gives the input schema and
// `info` what hosts read besides. The handler may run on several threads at once, so it is
// called as const.
template <class Handler>
ToolEntry MakeToolEntry(std::string name, std::string description, Handler handler, ToolInfo info = {}) {
  using Args = typename internal::HandlerArgument<std::decay_t<Handler>>::type;
  static_assert(ArgumentRecord<Args>, "a tool handler takes an argument record by value");
  constexpr bool kTakesStop = std::is_invocable_v<const Handler&, Args, std::stop_token>;
  if constexpr (kTakesStop) {
    static_assert(std::is_convertible_v<std::invoke_result_t<const Handler&, Args, std::stop_token>, Result<ToolResult>>,
                  "a tool handler returns Result<ToolResult>");
  } else {
    static_assert(std::is_convertible_v<std::invoke_result_t<const Handler&, Args>, Result<ToolResult>>,
                  "a tool handler returns Result<ToolResult>");
  }
  ToolEntry entry;
  entry.name = std::move(name);
  entry.description = std::move(description);
  entry.inputSchema = BuildInputSchema(FieldInfosOf<Args>());
  entry.call = [h = std::move(handler)](const json::Value* arguments, std::stop_token stop) -> Result<ToolResult> {
    Result<Args> record = internal::DecodeArguments<Args>(arguments);
    QP_TRY(record);
    Result<ToolResult> out = [&] {
      if constexpr (kTakesStop) {
        return Result<ToolResult>(h(std::move(*record), std::move(stop)));
      } else {
        return Result<ToolResult>(h(std::move(*record)));
      }
    }();
    QP_TRY(out, "handler returned an error");
    return out;
  };
  entry.title = std::string(info.title);
  entry.annotations = info.annotations;
  if (!info.answer.empty()) entry.outputSchema = BuildOutputSchema(info.answer);
  return entry;
}

// The error of a call cancelled by the client before its handler could finish.
inline constexpr std::string_view kCancelledText = "request cancelled";

// The "cursor" of a list method's optional params, decoded from base64: nullopt when there is
// none. Fails behind "failed to unmarshal arguments" or "failed to decode cursor".
Result<std::optional<std::string>> ReadCursor(const json::Value* params);

class ToolRegistry {
 public:
  // Adds a tool; a tool already registered under the same name is replaced.
  void Add(ToolEntry entry);
  // Renders the tool list of every revision; called once when the endpoint starts.
  void Freeze();

  // Method handlers: the result value as compact JSON as `revision` has it, or the error of an
  // error answer. Errors in the request itself (params, cursor, unknown tool) are of kind
  // kUsage. A call whose stop token is signalled before its handler has finished fails with
  // kCancelledText (kind kCancelled) unless the handler still succeeded: what it did stands.
  Result<std::string> List(const json::Value* params, Revision revision = Revision::k20241105) const;
  Result<std::string> Call(const json::Value* params, Revision revision = Revision::k20241105,
                           std::stop_token stop = {}) const;

 private:
  std::map<std::string, ToolEntry> tools_;  // ordered by name, byte by byte
  // One JSON object per tool, in name order, for each revision.
  std::array<std::vector<std::string>, kRevisionNames.size()> rendered_;
};

}  // namespace qp::mcp
