// Internal to the TL schema: the parts of a type expression such as "Vector<%Message>" or "!X".
#pragma once

#include <cctype>
#include <string_view>

namespace qp::tl::detail {

struct TypeExpr {
  bool generic = false;       // !X
  bool percent = false;       // %T: the bare form of boxed type T
  std::string_view name;      // without '!' and '%': "Vector", "Message", "X"
  std::string_view element;   // "T" of Vector<T>, empty when none
};

// Boxed types are named with an upper-case first letter in their last dotted component.
inline bool IsBoxedName(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return !last.empty() && std::isupper(static_cast<unsigned char>(last[0]));
}

// The parts are views into `s`.
inline TypeExpr SplitTypeExpr(std::string_view s) {
  TypeExpr e;
  if (!s.empty() && s[0] == '!') {
    e.generic = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s[0] == '%') {
    e.percent = true;
    s.remove_prefix(1);
  }
  size_t lt = s.find('<');
  if (lt != std::string_view::npos && s.back() == '>') {
    e.element = s.substr(lt + 1, s.size() - lt - 2);
    s = s.substr(0, lt);
  }
  e.name = s;
  return e;
}

}  // namespace qp::tl::detail
