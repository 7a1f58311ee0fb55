// Internal to the TL codec: the parsed schema's indexes and the compiled type expressions that
// the encoder and decoder walk.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tl/tl.h"

namespace qp::tl {
namespace detail {

enum class Kind : uint8_t {
  kInt,
  kLong,
  kDouble,
  kBytes,       // string and bytes
  kInt128,
  kInt256,
  kBool,        // boxed boolTrue/boolFalse, held as bool
  kTrue,        // flags.N?true: no wire form
  kFlags,       // #
  kVector,      // Vector<T>: vector id, count, elements
  kBareVector,  // vector<T>: count, elements
  kBoxed,       // constructor id then fields; the constructor must build `typeId`
  kBare,        // fields of the one combinator `bare`
  kAny,         // Object, X, !X: any boxed value
};

struct TypeNode {
  Kind kind = Kind::kAny;
  bool allowFunctions = false;       // !X and Object accept a serialized request
  const TypeNode* elem = nullptr;    // vectors
  int typeId = -1;                   // kBoxed
  const Combinator* bare = nullptr;  // kBare; nullptr when the schema has no such combinator
  uint32_t minSize = 4;              // fewest wire bytes one value can take
  std::string text;                  // as written, for error texts
};

// Builds TypeNodes; interns by text so equal expressions share one node.
class TypeTable {
 public:
  const TypeNode* Intern(std::string_view text, const Schema::Impl& impl);
  const TypeNode* Find(std::string_view text) const;  // nullptr when not interned

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::deque<TypeNode> nodes_;
  std::unordered_map<std::string, const TypeNode*, Hash, std::equal_to<>> byText_;
};

}  // namespace detail

struct Schema::Impl {
  std::vector<Combinator> all;  // never resized once the indexes below are built
  std::unordered_map<uint32_t, const Combinator*> constructors;
  std::unordered_map<uint32_t, const Combinator*> functions;
  std::unordered_map<std::string_view, const Combinator*> byName;
  std::unordered_map<std::string, int> typeIds;  // boxed type name -> id
  std::vector<std::vector<const Combinator*>> constructorsOfType;  // by type id
  detail::TypeTable types;
  const Combinator* message = nullptr;  // bare `message` of msg_container (body has a length)

  int TypeId(std::string_view name) const;  // -1 when no constructor builds it
  // A compiled type for an expression such as "Vector<User>"; for texts not seen in the schema
  // the node is built into `scratch`.
  const detail::TypeNode* Lookup(std::string_view text, detail::TypeTable& scratch) const;
};

}  // namespace qp::tl
