// The program's schema: expanded, on first use, from the constant tables that tl_gen wrote at
// build time. The tables hold no pointers (nothing for the loader to relocate at start-up, so a
// run that never touches the schema pays nothing for it); the expansion turns their indexes into
// the linked records that the codec walks, with names viewing the tables' string pool.
#include <vector>

#include "tl/schema_impl.h"

namespace qp::tl {
namespace {

using detail::IdSlot;
using detail::NameSlot;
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
  std::vector<IdSlot> constructorSlots, functionSlots;
  std::vector<NameSlot<Combinator>> nameSlots;
  std::vector<NameSlot<TypeInfo>> typeSlots;
  std::vector<NameSlot<TypeNode>> nodeSlots;

  explicit EmbeddedSchema(const packed::Tables& t) : strings_(t.strings) {
    // Sized before any record is filled in, so that links to records may be taken first.
    refs.resize(t.refs.size());
    nodeRecords.resize(t.nodes.size());
    params.resize(t.params.size());
    combinators.resize(t.combinators.size());
    typeInfos.resize(t.types.size());
    for (size_t i = 0; i < t.refs.size(); ++i) refs[i] = MakeRef(t.refs[i]);
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      const packed::Node& n = t.nodes[i];
      TypeNode& out = nodeRecords[i];
      out.kind = n.kind;
      out.allowFunctions = n.allowFunctions;
      out.elem = n.elem < 0 ? nullptr : &nodeRecords[n.elem];
      out.typeId = n.typeId;
      out.bare = CombinatorAt(n.bare);
      out.minSize = n.minSize;
      out.text = S(n.text);
    }
    for (size_t i = 0; i < t.params.size(); ++i) {
      const packed::Param& p = t.params[i];
      Param& out = params[i];
      out.name = S(p.name);
      out.type = MakeRef(p.type);
      out.flagsParam = p.flagsParam;
      out.flagBit = p.flagBit;
      out.isFlagsWord = p.isFlagsWord;
      out.node = p.node < 0 ? nullptr : &nodeRecords[p.node];
    }
    for (size_t i = 0; i < t.combinators.size(); ++i) {
      const packed::Combinator& c = t.combinators[i];
      Combinator& out = combinators[i];
      out.name = S(c.name);
      out.id = c.id;
      out.params = std::span<const Param>(params.data() + c.paramFirst, c.paramCount);
      out.resultType = S(c.resultType);
      out.isFunction = c.isFunction;
      out.typeId = c.typeId;
    }
    typeConstructors.reserve(t.typeConstructors.size());
    for (int32_t c : t.typeConstructors) typeConstructors.push_back(&combinators[c]);
    for (size_t i = 0; i < t.types.size(); ++i) {
      const packed::Type& ty = t.types[i];
      typeInfos[i] = TypeInfo{S(ty.name), ty.id,
                              std::span<const Combinator* const>(typeConstructors.data() + ty.first, ty.count)};
    }
    auto idSlots = [&](std::span<const packed::IdSlot> in, std::vector<IdSlot>& out) {
      out.reserve(in.size());
      for (const packed::IdSlot& s : in) out.push_back({s.id, CombinatorAt(s.combinator)});
    };
    idSlots(t.constructorSlots, constructorSlots);
    idSlots(t.functionSlots, functionSlots);
    nameSlots.reserve(t.nameSlots.size());
    for (int32_t i : t.nameSlots)
      nameSlots.push_back(i < 0 ? NameSlot<Combinator>{} : NameSlot<Combinator>{combinators[i].name, &combinators[i]});
    typeSlots.reserve(t.typeSlots.size());
    for (int32_t i : t.typeSlots)
      typeSlots.push_back(i < 0 ? NameSlot<TypeInfo>{} : NameSlot<TypeInfo>{typeInfos[i].name, &typeInfos[i]});
    nodeSlots.reserve(t.nodeSlots.size());
    for (int32_t i : t.nodeSlots)
      nodeSlots.push_back(i < 0 ? NameSlot<TypeNode>{} : NameSlot<TypeNode>{nodeRecords[i].text, &nodeRecords[i]});

    all = combinators;
    constructors = detail::IdMap(constructorSlots);
    functions = detail::IdMap(functionSlots);
    byName = detail::NameMap<Combinator>(nameSlots);
    types = detail::NameMap<TypeInfo>(typeSlots);
    nodes = detail::NameMap<TypeNode>(nodeSlots);
    message = CombinatorAt(t.message);
    vectorId = t.vectorId;
  }

 private:
  std::string_view S(packed::Str s) const { return strings_.substr(s.off, s.len); }
  const Combinator* CombinatorAt(int32_t i) const { return i < 0 ? nullptr : &combinators[i]; }
  TypeRef MakeRef(const packed::Ref& r) const {
    return TypeRef{S(r.name), r.bare, r.element < 0 ? nullptr : &refs[r.element], r.isGeneric};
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
