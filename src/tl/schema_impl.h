// Internal to the TL codec: the parsed schema's indexes and the compiled type expressions that
// the encoder and decoder walk.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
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
  // Adds the node for `text` (and its element types); Resolve links the new nodes to the schema.
  const TypeNode* Intern(std::string_view text);
  void Resolve(const Schema::Impl& impl);
  const TypeNode* Find(std::string_view text) const;  // nullptr when not interned

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::deque<TypeNode> nodes_;
  size_t resolved_ = 0;  // nodes_[0, resolved_) are linked to the schema
  std::unordered_map<std::string, const TypeNode*, Hash, std::equal_to<>> byText_;
};

// Constructor id -> combinator: open addressing over a power-of-two table (ids are never 0).
class IdMap {
 public:
  bool Insert(uint32_t id, const Combinator* c);  // false when the id is taken
  const Combinator* Find(uint32_t id) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Hash(id);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == id) return s.c;
      if (s.id == 0) return nullptr;
    }
  }

 private:
  struct Slot {
    uint32_t id = 0;
    const Combinator* c = nullptr;
  };
  size_t Hash(uint32_t id) const { return (id * 0x9e3779b1u) >> 7 & mask_; }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace detail

struct Schema::Impl {
  std::vector<Combinator> all;  // never resized once the indexes below are built
  detail::IdMap constructors;
  detail::IdMap functions;
  std::unordered_map<std::string_view, const Combinator*> byName;
  std::unordered_map<std::string, int> typeIds;  // boxed type name -> id
  std::vector<std::vector<const Combinator*>> constructorsOfType;  // by type id
  detail::TypeTable types;
  const Combinator* message = nullptr;  // bare `message` of msg_container (body has a length)

  int TypeId(std::string_view name) const;  // -1 when no constructor builds it
  // A compiled type for an expression such as "Vector<User>"; for texts not seen in the schema
  // the node is built into `scratch`.
  const detail::TypeNode* Lookup(std::string_view text, std::optional<detail::TypeTable>& scratch) const;
};

}  // namespace qp::tl
