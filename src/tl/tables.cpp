// The program's schema: expanded, on first use, from the constant tables that tl_gen wrote at
// build time. The tables hold no pointers (nothing for the loader to relocate at start-up, so a
// run that never touches the schema pays nothing for it); the expansion turns their indexes into
// the linked records that the codec walks, with names viewing the tables' string pool.
#include <vector>

#include "tl/schema_impl.h"

namespace qp::tl {
namespace {

using detail::TypeInfo;
using detail::TypeNode;
namespace packed = detail::packed;

struct EmbeddedSchema : Schema::Impl {
  std::vector<TypeRef> refs;
  std::vector<TypeNode> nodeRecords;
  std::vector<Param> params;
  std::vector<Combinator> combinators;
  std::vector<TypeInfo> typeInfos;
  std::vector<const Combinator*> typeConstructors;

  explicit EmbeddedSchema(const packed::Tables& t) : strings_(t.strings) {
    // Room for every record before any is added, so that links may point at records to come.
    refs.reserve(t.refs.size());
    nodeRecords.reserve(t.nodes.size());
    params.reserve(t.params.size());
    combinators.reserve(t.combinators.size());
    typeConstructors.reserve(t.typeConstructors.size());
    typeInfos.reserve(t.types.size());
    for (const packed::Ref& r : t.refs) refs.push_back(MakeRef(r));
    for (const packed::Node& n : t.nodes) {
      nodeRecords.push_back(TypeNode{n.kind, n.allowFunctions, Link(nodeRecords, n.elem), n.typeId,
                                     Link(combinators, n.bare), n.minSize, S(n.text)});
    }
    for (const packed::Param& p : t.params) {
      params.push_back(Param{S(p.name), MakeRef(p.type), p.flagsParam, p.flagBit, p.isFlagsWord,
                             Link(nodeRecords, p.node)});
    }
    for (const packed::Combinator& c : t.combinators) {
      combinators.push_back(Combinator{S(c.name), c.id,
                                       std::span<const Param>(params.data() + c.paramFirst, c.paramCount),
                                       S(c.resultType), c.isFunction, c.typeId});
    }
    for (int32_t c : t.typeConstructors) typeConstructors.push_back(&combinators[c]);
    for (const packed::Type& ty : t.types) {
      typeInfos.push_back(TypeInfo{
          S(ty.name), ty.id, std::span<const Combinator* const>(typeConstructors.data() + ty.first, ty.count)});
    }
    // The hash tables are used in place: only the records are expanded.
    all = combinators;
    constructors = detail::IdMap(t.constructorSlots, combinators.data());
    functions = detail::IdMap(t.functionSlots, combinators.data());
    byName = detail::NameMap<Combinator>(t.nameSlots, combinators.data());
    types = detail::NameMap<TypeInfo>(t.typeSlots, typeInfos.data());
    nodes = detail::NameMap<TypeNode>(t.nodeSlots, nodeRecords.data());
    message = Link(combinators, t.message);
    vectorId = t.vectorId;
  }

 private:
  std::string_view S(packed::Str s) const { return std::string_view(strings_.data() + s.off, s.len); }
  // Record `i` of `records` (-1: none), which may not have been added yet.
  template <class T>
  static const T* Link(const std::vector<T>& records, int32_t i) {
    return i < 0 ? nullptr : records.data() + i;
  }
  TypeRef MakeRef(const packed::Ref& r) const {
    return TypeRef{S(r.name), r.bare, Link(refs, r.element), r.isGeneric};
  }

  std::string_view strings_;
};

}  // namespace

const Schema& Schema::Get() {
  // Built once and never destroyed, so that it outlives every thread and static that uses it.
  static const Schema* const schema =
      new Schema{std::make_shared<const EmbeddedSchema>(detail::packed::kEmbedded)};
  return *schema;
}

}  // namespace qp::tl
