// The tool registry behind "tools/list" and "tools/call". Filled before the endpoint starts,
// frozen (its list rendered once) at start, read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/reader.h"
#include "mcp/record.h"
#include "mcp/tool.h"

namespace qp::mcp {

struct ToolEntry {
  std::string name;
  std::string description;
  std::string inputSchema;  // compact JSON, built once at registration
  // Decodes the call's "arguments" (nullptr when absent) and runs the handler. Errors come
  // back with their final text (decoding or "handler returned an error" prefixes included).
  std::function<Result<ToolResult>(const json::Value* arguments)> call;
};

namespace internal {
// The argument record type taken by a handler (a lambda, function object or function).
template <class F>
struct HandlerArgument : HandlerArgument<decltype(&F::operator())> {};
template <class C, class R, class A>
struct HandlerArgument<R (C::*)(A) const> { using type = std::remove_cvref_t<A>; };
template <class C, class R, class A>
struct HandlerArgument<R (C::*)(A)> { using type = std::remove_cvref_t<A>; };
template <class R, class A>
struct HandlerArgument<R (*)(A)> { using type = std::remove_cvref_t<A>; };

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

// A tool entry for a handler that takes one argument record by value and returns
// Result<ToolResult>; the record type gives the input schema. The handler may run on several
// threads at once, so it is called as const.
template <class Handler>
ToolEntry MakeToolEntry(std::string name, std::string description, Handler handler) {
  using Args = typename internal::HandlerArgument<std::decay_t<Handler>>::type;
  static_assert(ArgumentRecord<Args>, "a tool handler takes an argument record by value");
  static_assert(std::is_convertible_v<std::invoke_result_t<const Handler&, Args>, Result<ToolResult>>,
                "a tool handler returns Result<ToolResult>");
  ToolEntry entry;
  entry.name = std::move(name);
  entry.description = std::move(description);
  entry.inputSchema = BuildInputSchema(FieldInfosOf<Args>());
  entry.call = [h = std::move(handler)](const json::Value* arguments) -> Result<ToolResult> {
    Result<Args> record = internal::DecodeArguments<Args>(arguments);
    QP_TRY(record);
    Result<ToolResult> out = h(std::move(*record));
    QP_TRY(out, "handler returned an error");
    return out;
  };
  return entry;
}

// The "cursor" of a list method's optional params, decoded from base64: nullopt when there is
// none. Fails behind "failed to unmarshal arguments" or "failed to decode cursor".
Result<std::optional<std::string>> ReadCursor(const json::Value* params);

class ToolRegistry {
 public:
  // Adds a tool; a tool already registered under the same name is replaced.
  void Add(ToolEntry entry);
  // Renders the tool list; called once when the endpoint starts.
  void Freeze();

  // Method handlers: the result value as compact JSON, or the error of an error answer.
  Result<std::string> List(const json::Value* params) const;
  Result<std::string> Call(const json::Value* params) const;

 private:
  std::map<std::string, ToolEntry> tools_;  // ordered by name, byte by byte
  std::vector<std::string> rendered_;       // one JSON object per tool, in name order
};

}  // namespace qp::mcp
