// The schema's records read from its tables, its lookups and the compiled type expressions,
// shared by the build-time tables and by schemas parsed at run time.
#include <cctype>

#include "tl/schema_impl.h"
#include "tl/type_expr.h"

namespace qp::tl {

using detail::Kind;
using detail::NodeRecord;

// ---- Records ------------------------------------------------------------------------------

namespace {
// Turns indexes into flat tables into readable records, finds them by id or name, and compiles
// type texts into nodes. A handle is a table pointer and an index, and its accessors read the
// record on each call, so a handle and the texts it returns last as long as the tables. Lookups
// probe hash slots that BuildIdSlots and BuildNameSlots fill, and both sides must use the same
// hash and step. Type texts are compiled in two stages: Intern creates the nodes, then Resolve
// links them once types and combinators can be looked up.
const detail::RefRecord& Ref(const detail::Tables* t, int32_t i) { return t->refs[static_cast<size_t>(i)]; }
const detail::ParamRecord& Par(const detail::Tables* t, int32_t i) { return t->params[static_cast<size_t>(i)]; }
const detail::CombinatorRecord& Comb(const detail::Tables* t, int32_t i) {
  return t->combinators[static_cast<size_t>(i)];
}
}  // namespace

// The accessors index without a bounds check, so test a handle that may be empty before calling
// them.
std::string_view TypeRef::name() const { return t_->S(Ref(t_, i_).name); }
bool TypeRef::bare() const { return Ref(t_, i_).bare; }
bool TypeRef::isGeneric() const { return Ref(t_, i_).isGeneric; }
TypeRef TypeRef::element() const {
  const int32_t e = Ref(t_, i_).element;
  // The empty handle ends a walk through nested types: Vector<int> leads to int, and int leads to
  // nothing.
  return e < 0 ? TypeRef() : TypeRef(t_, e);
}

std::string_view Param::name() const { return t_->S(Par(t_, i_).name); }
TypeRef Param::type() const { return TypeRef(t_, Par(t_, i_).type); }
int Param::flagsParam() const { return Par(t_, i_).flagsParam; }
int Param::flagBit() const { return Par(t_, i_).flagBit; }
bool Param::isFlagsWord() const { return Par(t_, i_).isFlagsWord; }
std::string_view Param::typeText() const {
  return t_->S(t_->nodes[static_cast<size_t>(Par(t_, i_).node)].text);
}

std::string_view Combinator::name() const { return t_->S(Comb(t_, i_).name); }
uint32_t Combinator::id() const { return Comb(t_, i_).id; }
Records<Param> Combinator::params() const {
  const detail::CombinatorRecord& c = Comb(t_, i_);
  // A combinator's parameters are contiguous: first 10 and count 3 cover records 10, 11 and 12.
  return Records<Param>(t_, static_cast<int32_t>(c.paramFirst), static_cast<int32_t>(c.paramCount));
}
std::string_view Combinator::resultType() const { return t_->S(Comb(t_, i_).resultType); }
bool Combinator::isFunction() const { return Comb(t_, i_).isFunction; }
int Combinator::typeId() const { return Comb(t_, i_).typeId; }

// The result is a position within this combinator, which is how Object indexes its values, not an
// index into the shared parameter table.
int Combinator::ParamIndex(std::string_view field) const {
  const detail::CombinatorRecord& c = Comb(t_, i_);
  for (uint32_t k = 0; k < c.paramCount; ++k)
    if (t_->S(t_->params[c.paramFirst + k].name) == field) return static_cast<int>(k);
  return -1;
}

Param Combinator::FindParam(std::string_view field) const {
  const int k = ParamIndex(field);
  // Adding paramFirst converts the local position to a table index: position 2 with first 10 is
  // record 12.
  return k < 0 ? Param() : Param(t_, static_cast<int32_t>(Comb(t_, i_).paramFirst) + k);
}

// ---- Schema -------------------------------------------------------------------------------

namespace {
// Maps a failed lookup, -1, to an empty handle that callers can test as false.
Combinator Handle(const detail::Tables* t, int32_t i) { return i < 0 ? Combinator() : Combinator(t, i); }
}  // namespace

// Constructors and functions have separate id slots, so an id of one kind is not found through the
// other's lookup.
Combinator Schema::ById(uint32_t id) const { return Handle(t_, t_->FindId(t_->constructorSlots, id)); }
Combinator Schema::FunctionById(uint32_t id) const { return Handle(t_, t_->FindId(t_->functionSlots, id)); }
Combinator Schema::ByName(std::string_view name) const { return Handle(t_, t_->FindCombinator(name)); }
Records<Combinator> Schema::All() const {
  return Records<Combinator>(t_, 0, static_cast<int32_t>(t_->combinators.size()));
}

namespace detail {

// ---- Hash tables --------------------------------------------------------------------------

bool BuildIdSlots(std::span<const IdSlot> entries, std::vector<IdSlot>& slots, uint32_t* duplicate) {
  // Doubling from 64 keeps the size a power of two, which the mask needs, and the table at most
  // half full. 100 entries give 256 slots. The free slots are what ends the probe for an id that
  // is not there.
  size_t size = 64;
  while (size < entries.size() * 2) size *= 2;
  // Id 0 marks a free slot, so entries must not use it.
  slots.assign(size, IdSlot{});
  const size_t mask = size - 1;
  for (const IdSlot& e : entries) {
    size_t i = Tables::IdHash(e.id, mask);
    while (slots[i].id != 0) {
      // Equal ids start at the same slot and follow the same steps, so a repeat always meets the
      // earlier one. On failure the slots are left partly filled.
      if (slots[i].id == e.id) {
        *duplicate = e.id;
        return false;
      }
      i = (i + 1) & mask;
    }
    slots[i] = e;
  }
  return true;
}

// A slot stores the position k and not the name, so the keys must be in the same order as the
// records they index.
bool BuildNameSlots(std::span<const std::string_view> keys, std::vector<int32_t>& slots,
                    std::string_view* duplicate) {
  size_t size = 64;
  while (size < keys.size() * 2) size *= 2;
  slots.assign(size, -1);
  for (size_t k = 0; k < keys.size(); ++k) {
    size_t i = Tables::NameHash(keys[k], size - 1);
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

Str StringPool::Add(std::string_view s) {
  // The offset is computed before the text is appended and is ignored if the text is already
  // known. With base 100, "int" gets 100, "long" gets 103, and a second "int" gets 100 again.
  // Appending may move the buffer, so views from Get don't survive an Add.
  auto [it, inserted] = offsets_.emplace(std::string(s), base_ + static_cast<uint32_t>(text_.size()));
  if (inserted) text_ += s;
  return Str{it->second, static_cast<uint32_t>(s.size())};
}

// ---- Type expressions ---------------------------------------------------------------------

namespace {

uint32_t MinSize(Kind kind) {
  switch (kind) {
    case Kind::kLong:
    case Kind::kDouble: return 8;
    case Kind::kInt128: return 16;
    case Kind::kInt256: return 32;
    default: return 4;  // every other value, bare combinators included, takes a word or more
  }
}

// The order matters: the generic and percent marks override whatever the name says, and the
// built-in names must be caught before the final test, which would take them for ordinary
// combinators or types. Case is significant, as Vector and vector differ on the wire.
Kind KindOf(const TypeExpr& e) {
  std::string_view name = e.name;
  if (e.generic) return Kind::kAny;
  if (e.percent) return Kind::kBare;
  if (name == "int") return Kind::kInt;
  if (name == "long") return Kind::kLong;
  if (name == "double") return Kind::kDouble;
  if (name == "string" || name == "bytes") return Kind::kBytes;
  if (name == "int128") return Kind::kInt128;
  if (name == "int256") return Kind::kInt256;
  if (name == "Bool") return Kind::kBool;
  if (name == "true") return Kind::kTrue;
  if (name == "#") return Kind::kFlags;
  if (name == "Vector") return Kind::kVector;
  if (name == "vector") return Kind::kBareVector;
  // Object, or a wrapper's generic result type X.
  if (name == "Object" || (name.size() == 1 && std::isupper(static_cast<unsigned char>(name[0]))))
    return Kind::kAny;
  return IsBoxedName(name) ? Kind::kBoxed : Kind::kBare;
}

}  // namespace

int32_t NodeBuilder::Intern(std::string_view text) {
  if (known_) {
    // An index returned here belongs to the known tables and lies below this builder's own range.
    if (int32_t n = known_->FindNode(text); n >= 0) return n;
  }
  if (auto it = byText_.find(std::string(text)); it != byText_.end()) return it->second;
  TypeExpr e = SplitTypeExpr(text);
  NodeRecord node;
  node.kind = KindOf(e);
  // A plain X also compiles to kAny, but only !X and Object admit a request.
  node.allowFunctions = e.generic || (node.kind == Kind::kAny && e.name == "Object");
  // A vector written without an element type is treated as a vector of Object.
  if (node.kind == Kind::kVector || node.kind == Kind::kBareVector)
    node.elem = Intern(e.element.empty() ? std::string_view("Object") : e.element);
  node.minSize = MinSize(node.kind);
  node.text = pool_.Add(text);
  // The index is taken after the recursion, because interning the element may add nodes. With
  // first_ 500 and nothing known, Vector<int> puts int at 500 and itself at 501.
  const int32_t index = first_ + static_cast<int32_t>(nodes_.size());
  nodes_.push_back(node);
  byText_.emplace(std::string(text), index);
  return index;
}

// Each node is visited once, even if its lookup fails and leaves -1, so the tables must already
// hold the types and combinators when this runs.
void NodeBuilder::Resolve(const Tables& t) {
  for (; resolved_ < nodes_.size(); ++resolved_) {
    NodeRecord& n = nodes_[resolved_];
    std::string_view text = Text(n);
    if (n.kind == Kind::kBoxed) {
      n.typeId = t.FindType(text);
    } else if (n.kind == Kind::kBare && text[0] == '%') {
      // %T: the one constructor of type T.
      const int32_t type = t.FindType(text.substr(1));
      // A bare value carries no constructor id, so %T has a meaning only if T has exactly one
      // constructor; otherwise the link stays -1.
      if (type >= 0 && t.types[static_cast<size_t>(type)].count == 1)
        n.bare = t.typeConstructors[t.types[static_cast<size_t>(type)].first];
    } else if (n.kind == Kind::kBare) {
      const int32_t c = t.FindCombinator(text);
      // Names of functions are found by the same lookup but can't serve as a bare value's layout.
      if (c >= 0 && !t.combinators[static_cast<size_t>(c)].isFunction) n.bare = c;
    }
  }
}

int32_t NodeSpace::Lookup(std::string_view text) {
  if (int32_t n = t_.FindNode(text); n >= 0) return n;
  // New nodes and texts are numbered from the end of the schema's own, so an index alone tells
  // operator[] where to look. With 800 schema nodes, the first extra one is 800.
  if (!extra_) {
    extraPool_ = std::make_unique<StringPool>(static_cast<uint32_t>(t_.strings.size()));
    extra_ = std::make_unique<NodeBuilder>(*extraPool_, static_cast<int32_t>(t_.nodes.size()), &t_);
  }
  const int32_t n = extra_->Intern(text);
  // Linking follows at once so the caller never walks an unresolved node. A later Lookup may grow
  // the extra nodes, so hold indexes across it, not references.
  extra_->Resolve(t_);
  return n;
}

}  // namespace detail
}  // namespace qp::tl
