// Errors are values. An Error carries the text the user finally sees; each layer that passes
// one upward puts its own prefix, a colon and a blank before it (Wrap, QP_TRY). Code that has to
// decide something branches on the error's kind, or on the code, type and argument a Telegram
// RPC error keeps; never on the text, which is for people and may be reworded.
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

// What went wrong, as far as a caller may need to act on it. Kept through Wrap.
enum class ErrorKind {
  kOther,      // nothing a caller branches on
  kUsage,      // the command line or a request's arguments are wrong
  kHelp,       // the user asked for the usage text; not a failure
  kIo,         // a file, socket or descriptor operation failed
  kCorrupt,    // stored or received bytes do not decode
  kTimeout,    // a deadline passed before the awaited thing happened
  kCancelled,  // the caller gave up (context cancelled, interrupted)
  kRpc,        // the server answered with rpc_error; `rpc` holds the details
  kTransport,  // the server sent a transport error code instead of a packet; `transportCode`
  kNoServerKey,  // the server offered none of the RSA keys we hold
  kDenied,     // the configured scope does not let the request through
  kLoggedOut,  // the session cannot be used any more; only a new login helps
  kRefused,    // a proxy answered that it will not serve us (login, target, not a proxy at all)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  std::optional<RpcErrorInfo> rpc;   // set when the innermost cause is a Telegram rpc_error
  int32_t transportCode = 0;         // kTransport: the code the server sent, e.g. -404

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(ErrorKind k, std::string t) : text(std::move(t)), kind(k) {}
  Error(std::string t, RpcErrorInfo info)
      : text(std::move(t)), kind(ErrorKind::kRpc), rpc(std::move(info)) {}

  bool Is(ErrorKind k) const { return kind == k; }
  bool IsTimeout() const { return kind == ErrorKind::kTimeout; }
  bool IsCancelled() const { return kind == ErrorKind::kCancelled; }
};

// "prefix: inner text", keeping the kind and RPC details of the inner error.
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

namespace detail {
template <class R>
Error TakeError(R&& failed) { return std::forward<R>(failed).error(); }
template <class R>
Error TakeError(R&& failed, std::string_view prefix) {
  return Wrap(prefix, std::forward<R>(failed).error());
}
}  // namespace detail

}  // namespace qp

// QP_TRY(expr) or QP_TRY(expr, prefix): evaluates `expr` (a Result or a Status, or a variable
// holding one) once; when it failed, returns its error from the enclosing function, behind
// "prefix: " when a prefix is given. The prefix is evaluated only on failure. A variable
// passed in is left with its error moved out, which does not matter since the function returns.
#define QP_TRY(expr, ...)                                                              \
  do {                                                                                 \
    auto&& qp_try_result_ = (expr);                                                    \
    if (!qp_try_result_) {                                                             \
      return ::qp::detail::TakeError(std::move(qp_try_result_) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                  \
  } while (0)
