// Internal to the TL codec: the schema's tables, which the record handles of tl.h, the encoder
// and the decoder read in place. The program's schema is these tables as constant data
// (schema_tables.cpp, written by tl_gen at build time); a schema parsed at run time
// (Schema::Parse, used by tl_gen and by tests) builds the same tables in memory.
//
// The tables are plain integers and one string pool, with no pointers: the loader has nothing to
// relocate, and the pages stay clean and untouched until a record is read. Records refer to each
// other by index (-1 for none) and to their texts by offset and length into `strings`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tl/tl.h"

namespace qp::tl::detail {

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

struct Str {
  uint32_t off = 0;
  uint32_t len = 0;
  bool operator==(const Str&) const = default;
};

// A field's type as written (TypeRef).
struct RefRecord {
  Str name;
  bool bare = false;
  bool isGeneric = false;
  int32_t element = -1;  // refs
  bool operator==(const RefRecord&) const = default;
};

// A type expression compiled for the codec.
struct NodeRecord {
  Kind kind = Kind::kAny;
  bool allowFunctions = false;  // !X and Object accept a serialized request
  int32_t elem = -1;            // nodes: the element type of a vector
  int32_t typeId = -1;          // kBoxed
  int32_t bare = -1;            // combinators: kBare; -1 when the schema has no such combinator
  uint32_t minSize = 4;         // fewest wire bytes one value can take
  Str text;                     // as written, for error texts
  bool operator==(const NodeRecord&) const = default;
};

struct ParamRecord {
  Str name;
  int32_t type = -1;  // refs
  int32_t flagsParam = -1;
  int32_t flagBit = -1;
  bool isFlagsWord = false;
  int32_t node = -1;  // nodes
  bool operator==(const ParamRecord&) const = default;
};

struct CombinatorRecord {
  Str name;
  uint32_t id = 0;
  uint32_t paramFirst = 0;  // params[paramFirst, paramFirst + paramCount)
  uint32_t paramCount = 0;
  Str resultType;
  bool isFunction = false;
  int32_t typeId = -1;  // types
  bool operator==(const CombinatorRecord&) const = default;
};

// A boxed type and the constructors that build it; a type's index is its id.
struct TypeRecord {
  Str name;
  uint32_t first = 0;  // typeConstructors[first, first + count)
  uint32_t count = 0;
  bool operator==(const TypeRecord&) const = default;
};

// Constructor id -> combinator: open addressing over a power-of-two table (ids are never 0).
struct IdSlot {
  uint32_t id = 0;  // 0: empty
  int32_t index = -1;
  bool operator==(const IdSlot&) const = default;
};

// The hash tables are the slots of an id map (IdSlot) or of a name map (record indexes, -1 for
// empty, FNV-1a over the record's name), over `combinators`, `types` and `nodes`.
struct Tables {
  std::string_view strings;
  std::span<const RefRecord> refs;
  std::span<const NodeRecord> nodes;
  std::span<const ParamRecord> params;
  std::span<const CombinatorRecord> combinators;
  std::span<const TypeRecord> types;
  std::span<const int32_t> typeConstructors;  // combinators
  std::span<const IdSlot> constructorSlots;
  std::span<const IdSlot> functionSlots;
  std::span<const int32_t> nameSlots;  // combinators
  std::span<const int32_t> typeSlots;  // types
  std::span<const int32_t> nodeSlots;  // nodes
  int32_t message = -1;     // combinators: the bare `message` of msg_container (its body has a length)
  int32_t objectNode = -1;  // nodes: "Object"
  uint32_t vectorId = 0;    // vector#... of the built-in declarations

  std::string_view S(Str s) const { return strings.substr(s.off, s.len); }
  std::string_view Key(const CombinatorRecord& r) const { return S(r.name); }
  std::string_view Key(const TypeRecord& r) const { return S(r.name); }
  std::string_view Key(const NodeRecord& r) const { return S(r.text); }

  int32_t FindCombinator(std::string_view name) const { return FindName(nameSlots, combinators, name); }
  int32_t FindType(std::string_view name) const { return FindName(typeSlots, types, name); }
  int32_t FindNode(std::string_view text) const { return FindName(nodeSlots, nodes, text); }
  static int32_t FindId(std::span<const IdSlot> slots, uint32_t id) {
    if (slots.empty()) return -1;
    const size_t mask = slots.size() - 1;
    for (size_t i = IdHash(id, mask);; i = (i + 1) & mask) {
      const IdSlot& s = slots[i];
      if (s.id == 0) return -1;  // an empty slot (no combinator has id 0)
      if (s.id == id) return s.index;
    }
  }

  template <class R>
  int32_t FindName(std::span<const int32_t> slots, std::span<const R> records, std::string_view name) const {
    if (slots.empty()) return -1;
    const size_t mask = slots.size() - 1;
    for (size_t i = NameHash(name, mask);; i = (i + 1) & mask) {
      const int32_t index = slots[i];
      if (index < 0) return -1;
      if (Key(records[static_cast<size_t>(index)]) == name) return index;
    }
  }

  static size_t IdHash(uint32_t id, size_t mask) { return (id * 0x9e3779b1u) >> 7 & mask; }
  static size_t NameHash(std::string_view s, size_t mask) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h & mask;
  }
};

extern const Tables kEmbedded;

// The slots for `entries`; false when an id repeats (`*duplicate` is set to it).
bool BuildIdSlots(std::span<const IdSlot> entries, std::vector<IdSlot>& slots, uint32_t* duplicate);
// The slots for records keyed keys[0], keys[1], ...; false when a name repeats (`*duplicate` is
// set to it).
bool BuildNameSlots(std::span<const std::string_view> keys, std::vector<int32_t>& slots,
                    std::string_view* duplicate);

// Texts appended to one string, each once, at offsets from `base`.
class StringPool {
 public:
  explicit StringPool(uint32_t base = 0) : base_(base) {}
  Str Add(std::string_view s);
  std::string_view Get(Str s) const { return std::string_view(text_).substr(s.off - base_, s.len); }
  const std::string& text() const { return text_; }

 private:
  uint32_t base_;
  std::string text_;
  std::unordered_map<std::string, uint32_t> offsets_;
};

// Compiles type expressions into nodes numbered from `first`, with their texts in `pool`; equal
// expressions share one node. With `known`, a text that has a node there is that node.
class NodeBuilder {
 public:
  NodeBuilder(StringPool& pool, int32_t first, const Tables* known) : pool_(pool), first_(first), known_(known) {}
  int32_t Intern(std::string_view text);
  // Links the nodes added since the last call to the types and combinators of `t`.
  void Resolve(const Tables& t);
  const std::vector<NodeRecord>& nodes() const { return nodes_; }
  std::string_view Text(const NodeRecord& n) const { return pool_.Get(n.text); }

 private:
  StringPool& pool_;
  int32_t first_;
  const Tables* known_;
  std::vector<NodeRecord> nodes_;
  size_t resolved_ = 0;
  std::unordered_map<std::string, int32_t> byText_;
};

// The nodes one codec call walks: the schema's, then those built for a type text that the schema
// does not use (rare: only such a text allocates).
class NodeSpace {
 public:
  explicit NodeSpace(const Tables& t) : t_(t) {}
  NodeSpace(const NodeSpace&) = delete;
  NodeSpace& operator=(const NodeSpace&) = delete;

  int32_t Lookup(std::string_view text);
  const NodeRecord& operator[](int32_t i) const {
    const size_t n = t_.nodes.size();
    return static_cast<size_t>(i) < n ? t_.nodes[static_cast<size_t>(i)] : extra_->nodes()[static_cast<size_t>(i) - n];
  }
  std::string_view Text(int32_t i) const {
    const NodeRecord& n = (*this)[i];
    return static_cast<size_t>(i) < t_.nodes.size() ? t_.S(n.text) : extra_->Text(n);
  }
  const Tables& tables() const { return t_; }

 private:
  const Tables& t_;
  std::unique_ptr<StringPool> extraPool_;
  std::unique_ptr<NodeBuilder> extra_;
};

}  // namespace qp::tl::detail
