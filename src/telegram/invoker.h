// The request function that code running inside a run's callback is written against (the login
// and the names): the real run binds TelegramClient::Invoke to the callback's Context
// (BindInvoker, connection/client.h), tests hand in scripted answers. All that the login and the
// names know of the connection.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "common/error.h"
#include "tl/tl.h"

namespace qp::telegram {

// Sends one API request and returns Telegram's answer or the request's error.
using Invoker = std::function<Result<tl::Value>(const tl::Object& request)>;

// How error texts name an answer's type: an object's TL name ("auth.sentCode"), "Vector" for a
// vector, "Bool" for a boolean, "<nil>" for a null object or an absent value, else "value".
inline std::string AnswerTypeName(const tl::Value& v) {
  if (const tl::ObjectPtr* o = v.AsObject()) return *o ? (*o)->TypeName() : "<nil>";
  if (v.AsVector()) return "Vector";
  if (v.IsAbsent()) return "<nil>";
  if (std::holds_alternative<bool>(v.v)) return "Bool";
  return "value";
}

}  // namespace qp::telegram
