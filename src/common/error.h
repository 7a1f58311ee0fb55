// Errors are values. An Error carries the text the user finally sees; each layer that passes
// one upward puts its own prefix, a colon and a blank before it (Wrap). A Telegram RPC error
// keeps its code, type and argument so callers can test them without parsing the text.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qp {

struct RpcErrorInfo {
  int32_t code = 0;
  std::string message;               // as received, e.g. "FLOOD_WAIT_30"
  std::string type;                  // message without the numeric part, e.g. "FLOOD_WAIT"
  std::optional<int64_t> argument;   // the numeric part, e.g. 30
};

struct Error {
  std::string text;
  std::optional<RpcErrorInfo> rpc;   // set when the innermost cause is a Telegram rpc_error

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, RpcErrorInfo info) : text(std::move(t)), rpc(std::move(info)) {}
};

// "prefix: inner text", keeping the RPC details of the inner error.
inline Error Wrap(std::string_view prefix, Error inner) {
  std::string t;
  t.reserve(prefix.size() + 2 + inner.text.size());
  t.append(prefix).append(": ").append(inner.text);
  inner.text = std::move(t);
  return inner;
}

// A value or an Error. Deliberately small: g++ 12 has std::expected but clang 14 (used for
// the fuzz build) cannot compile libstdc++'s version, so the project carries its own.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT implicit

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT implicit
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace qp
