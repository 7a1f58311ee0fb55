// The schema's lookups and the compiled type expressions, shared by the build-time tables and by
// schemas parsed at run time.
#include <cctype>

#include "tl/schema_impl.h"
#include "tl/type_expr.h"

namespace qp::tl {

// ---- Combinator ---------------------------------------------------------------------------

int Combinator::ParamIndex(std::string_view field) const {
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].name == field) return static_cast<int>(i);
  return -1;
}

const Param* Combinator::FindParam(std::string_view field) const {
  int i = ParamIndex(field);
  return i < 0 ? nullptr : &params[i];
}

namespace detail {

// ---- Id map ------------------------------------------------------------------------------

bool IdMap::Build(std::span<const IdSlot> entries, std::vector<IdSlot>& slots, uint32_t* duplicate) {
  size_t size = 64;
  while (size < entries.size() * 2) size *= 2;
  slots.assign(size, IdSlot{});
  const size_t mask = size - 1;
  for (const IdSlot& e : entries) {
    size_t i = Hash(e.id, mask);
    while (slots[i].id != 0) {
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

// ---- Type table ---------------------------------------------------------------------------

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

const TypeNode* TypeTable::Find(std::string_view text) const {
  auto it = byText_.find(text);
  return it == byText_.end() ? nullptr : it->second;
}

const TypeNode* TypeTable::Intern(std::string_view text) {
  if (const TypeNode* n = Find(text)) return n;
  TypeExpr e = SplitTypeExpr(text);
  TypeNode node;
  node.text = texts_.emplace_back(text);
  node.kind = KindOf(e);
  node.allowFunctions = e.generic || (node.kind == Kind::kAny && e.name == "Object");
  if (node.kind == Kind::kVector || node.kind == Kind::kBareVector)
    node.elem = Intern(e.element.empty() ? std::string_view("Object") : e.element);
  node.minSize = MinSize(node.kind);
  nodes_.push_back(node);
  const TypeNode* n = &nodes_.back();
  byText_.emplace(n->text, n);
  return n;
}

void TypeTable::Resolve(const Schema::Impl& impl) {
  for (; resolved_ < nodes_.size(); ++resolved_) {
    TypeNode& n = nodes_[resolved_];
    if (n.kind == Kind::kBoxed) {
      n.typeId = impl.TypeId(n.text);
    } else if (n.kind == Kind::kBare && n.text[0] == '%') {
      // %T: the one constructor of type T.
      const TypeInfo* t = impl.types.Find(n.text.substr(1));
      if (t && t->constructors.size() == 1) n.bare = t->constructors[0];
    } else if (n.kind == Kind::kBare) {
      const Combinator* c = impl.byName.Find(n.text);
      if (c && !c->isFunction) n.bare = c;
    }
  }
}

}  // namespace detail

// ---- Schema -------------------------------------------------------------------------------

int Schema::Impl::TypeId(std::string_view name) const {
  const detail::TypeInfo* t = types.Find(name);
  return t ? t->id : -1;
}

const detail::TypeNode* Schema::Impl::Lookup(std::string_view text,
                                             std::optional<detail::TypeTable>& scratch) const {
  if (const detail::TypeNode* n = nodes.Find(text)) return n;
  const detail::TypeNode* n = scratch.emplace().Intern(text);
  scratch->Resolve(*this);
  return n;
}

const Combinator* Schema::ById(uint32_t id) const { return impl_->constructors.Find(id); }

const Combinator* Schema::FunctionById(uint32_t id) const { return impl_->functions.Find(id); }

const Combinator* Schema::ByName(std::string_view name) const { return impl_->byName.Find(name); }

std::span<const Combinator> Schema::All() const { return impl_->all; }

}  // namespace qp::tl
