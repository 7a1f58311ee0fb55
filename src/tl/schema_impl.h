// Internal to the TL codec: the schema's indexes and the compiled type expressions that the
// encoder and decoder walk. Everything here is a view: the program's schema is expanded at first
// use from constant tables generated at build time (schema_tables.cpp, written by tl_gen; see
// detail::packed below); a schema parsed at run time (Schema::Parse, used by tl_gen and by tests)
// owns the same tables in a ParsedSchema.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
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
  std::string_view text;             // as written, for error texts
};

// A boxed type and the constructors that build it.
struct TypeInfo {
  std::string_view name;
  int id = -1;
  std::span<const Combinator* const> constructors;
};

// The key of a record in a NameMap.
inline std::string_view KeyOf(const Combinator& c) { return c.name; }
inline std::string_view KeyOf(const TypeInfo& t) { return t.name; }
inline std::string_view KeyOf(const TypeNode& n) { return n.text; }

// Constructor id -> combinator: open addressing over a power-of-two table (ids are never 0) of
// indexes into the combinators.
struct IdSlot {
  uint32_t id = 0;      // 0: empty
  int32_t index = -1;
};

class IdMap {
 public:
  constexpr IdMap() = default;
  constexpr IdMap(std::span<const IdSlot> slots, const Combinator* base) : slots_(slots), base_(base) {}

  // The slots for `entries`; false when an id repeats (`*duplicate` is set to it).
  static bool Build(std::span<const IdSlot> entries, std::vector<IdSlot>& slots, uint32_t* duplicate);

  const Combinator* Find(uint32_t id) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(id, mask);; i = (i + 1) & mask) {
      const IdSlot& s = slots_[i];
      if (s.id == 0) return nullptr;  // an empty slot (no combinator has id 0)
      if (s.id == id) return base_ + s.index;
    }
  }
  std::span<const IdSlot> slots() const { return slots_; }
  const Combinator* At(int32_t index) const { return index < 0 ? nullptr : base_ + index; }

 private:
  static size_t Hash(uint32_t id, size_t mask) { return (id * 0x9e3779b1u) >> 7 & mask; }
  std::span<const IdSlot> slots_;
  const Combinator* base_ = nullptr;
};

// Name -> T: open addressing over a power-of-two table of record indexes (-1: empty), FNV-1a
// hash; a record's key is its own name (KeyOf). The records are one array (`base`), or are reached
// through a table of pointers when they are not.
template <class T>
class NameMap {
 public:
  constexpr NameMap() = default;
  constexpr NameMap(std::span<const int32_t> slots, const T* base) : slots_(slots), base_(base) {}
  constexpr NameMap(std::span<const int32_t> slots, std::span<const T* const> table)
      : slots_(slots), table_(table) {}

  // The slots for records keyed keys[0], keys[1], ...; false when a name repeats (`*duplicate`
  // is set to it).
  static bool Build(std::span<const std::string_view> keys, std::vector<int32_t>& slots,
                    std::string_view* duplicate) {
    size_t size = 64;
    while (size < keys.size() * 2) size *= 2;
    slots.assign(size, -1);
    for (size_t k = 0; k < keys.size(); ++k) {
      size_t i = Hash(keys[k], size - 1);
      while (slots[i] >= 0) {
        if (keys[static_cast<size_t>(slots[i])] == keys[k]) {
          *duplicate = keys[k];
          return false;
        }
        i = (i + 1) & (size - 1);
      }
      slots[i] = static_cast<int32_t>(k);
    }
    return true;
  }

  const T* Find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(name, mask);; i = (i + 1) & mask) {
      const int32_t index = slots_[i];
      if (index < 0) return nullptr;
      const T* value = At(index);
      if (KeyOf(*value) == name) return value;
    }
  }
  std::span<const int32_t> slots() const { return slots_; }
  const T* At(int32_t index) const {
    if (index < 0) return nullptr;
    return base_ ? base_ + index : table_[static_cast<size_t>(index)];
  }

 private:
  static size_t Hash(std::string_view s, size_t mask) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h & mask;
  }
  std::span<const int32_t> slots_;
  const T* base_ = nullptr;
  std::span<const T* const> table_;
};

// Builds TypeNodes at run time (for a parsed schema, and for type texts that the schema does not
// use); interns by text so equal expressions share one node.
class TypeTable {
 public:
  // Adds the node for `text` (and its element types); Resolve links the new nodes to the schema.
  const TypeNode* Intern(std::string_view text);
  void Resolve(const Schema::Impl& impl);
  const TypeNode* Find(std::string_view text) const;  // nullptr when not interned
  const std::deque<TypeNode>& nodes() const { return nodes_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::deque<TypeNode> nodes_;
  std::deque<std::string> texts_;  // what the nodes' texts view
  size_t resolved_ = 0;            // nodes_[0, resolved_) are linked to the schema
  std::unordered_map<std::string_view, const TypeNode*, Hash, std::equal_to<>> byText_;
};

}  // namespace detail

struct Schema::Impl {
  std::span<const Combinator> all;
  detail::IdMap constructors;
  detail::IdMap functions;
  detail::NameMap<Combinator> byName;
  detail::NameMap<detail::TypeInfo> types;       // boxed type name -> its constructors
  detail::NameMap<detail::TypeNode> nodes;       // every type expression the schema uses
  const Combinator* message = nullptr;  // bare `message` of msg_container (body has a length)
  uint32_t vectorId = 0;                // vector#... of the built-in declarations

  int TypeId(std::string_view name) const;  // -1 when no constructor builds it
  // A compiled type for an expression such as "Vector<User>"; for texts not seen in the schema
  // the node is built into `scratch`.
  const detail::TypeNode* Lookup(std::string_view text, std::optional<detail::TypeTable>& scratch) const;
};

namespace detail {
// The build-time tables of the embedded layer-200 schema (schema_tables.cpp): plain integers and
// one string pool, with no pointers, so that the loader has nothing to relocate and the pages stay
// clean and untouched until the schema is first used. Records refer to each other by index (-1
// for none) and to their texts by offset and length into `strings`; Schema::Get() expands them
// into the Impl above on first use.
namespace packed {

struct Str {
  uint32_t off = 0;
  uint32_t len = 0;
};

struct Ref {
  Str name;
  bool bare = false;
  bool isGeneric = false;
  int32_t element = -1;  // index into refs
};

struct Node {
  Kind kind = Kind::kAny;
  bool allowFunctions = false;
  int32_t elem = -1;  // index into nodes
  int32_t typeId = -1;
  int32_t bare = -1;  // index into combinators
  uint32_t minSize = 4;
  Str text;
};

struct Param {
  Str name;
  Ref type;
  int32_t flagsParam = -1;
  int32_t flagBit = -1;
  bool isFlagsWord = false;
  int32_t node = -1;  // index into nodes
};

struct Combinator {
  Str name;
  uint32_t id = 0;
  uint32_t paramFirst = 0;  // params[paramFirst, paramFirst + paramCount)
  uint32_t paramCount = 0;
  Str resultType;
  bool isFunction = false;
  int32_t typeId = -1;
};

struct Type {
  Str name;
  int32_t id = -1;
  uint32_t first = 0;  // typeConstructors[first, first + count)
  uint32_t count = 0;
};

// The hash tables are the slots of IdMap and NameMap, over `combinators`, `types` and `nodes`;
// they are used in place.
struct Tables {
  std::string_view strings;
  std::span<const Ref> refs;
  std::span<const Node> nodes;
  std::span<const Param> params;
  std::span<const Combinator> combinators;
  std::span<const Type> types;
  std::span<const int32_t> typeConstructors;  // indexes into combinators
  std::span<const IdSlot> constructorSlots;
  std::span<const IdSlot> functionSlots;
  std::span<const int32_t> nameSlots;  // combinators
  std::span<const int32_t> typeSlots;  // types
  std::span<const int32_t> nodeSlots;  // nodes
  int32_t message = -1;                // combinator
  uint32_t vectorId = 0;
};

extern const Tables kEmbedded;

}  // namespace packed
}  // namespace detail

}  // namespace qp::tl
