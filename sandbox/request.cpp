/*
 * Turns the bytes of a call into objects, guided by the schema's parameter list for the function
 * id they start with. DecodeFunction decodes one call and runs itself again on a generic
 * parameter, so a wrapped request becomes a chain of nested objects. DecodeRequest follows that
 * chain from the outside in until it meets a name that is not a wrapper.
 */
#include "request.h"

#include <cstring>

namespace qp::sandbox {
namespace {

// The outermost call has depth 0, so nine nested calls decode and a tenth is refused, which bounds
// the recursion.
constexpr int kMaxDepth = 8;

// Spells a type the way tl::Decode is given it: name Vector with element int gives "Vector<int>".
std::string TypeText(const tl::TypeRef& t) {
  std::string name(t.name());
  if (t.element()) name += "<" + TypeText(t.element()) + ">";
  return name;
}

tl::Combinator FunctionById(BytesView data) {
  if (data.size() < 4) return {};
  uint32_t id;
  std::memcpy(&id, data.data(), 4);
  return tl::Schema::Get().FunctionById(id);
}

// The param index of the flags word a field depends on; the schema may number flags words
// either by param position or by their order among the flags words.
size_t FlagsWordIndex(const tl::Combinator& c, int flagsParam) {
  // With flags words at positions 0 and 2, both 2 (a position) and 1 (the second flags word) give
  // 2. The position wins when both readings fit; no match gives the parameter count, which
  // DecodeFunction reports as an error.
  size_t i = static_cast<size_t>(flagsParam);
  if (i < c.params().size() && c.params()[i].isFlagsWord()) return i;
  size_t seen = 0;
  for (size_t k = 0; k < c.params().size(); ++k) {
    if (!c.params()[k].isFlagsWord()) continue;
    if (seen++ == i) return k;
  }
  return c.params().size();
}

}  // namespace

std::string FunctionName(BytesView data) {
  const tl::Combinator c = FunctionById(data);
  return c ? std::string(c.name()) : std::string();
}

Result<tl::ObjectPtr> DecodeFunction(BytesView data, size_t* consumed, int depth) {
  if (depth > kMaxDepth) return Error("requests nested too deeply");
  const tl::Combinator c = FunctionById(data);
  if (!c) return Error("unknown function");
  auto obj = std::make_shared<tl::Object>(c);
  size_t pos = 4;
  // Indexed by parameter position; a word not read yet is 0, so its fields count as absent.
  std::vector<uint32_t> flagWords(c.params().size(), 0);
  for (size_t i = 0; i < c.params().size(); ++i) {
    const tl::Param p = c.params()[i];
    if (p.isFlagsWord()) {
      if (data.size() - pos < 4) return Error("truncated " + std::string(c.name()));
      std::memcpy(&flagWords[i], data.data() + pos, 4);
      pos += 4;
      continue;
    }
    if (p.flagsParam() >= 0) {
      size_t word = FlagsWordIndex(c, p.flagsParam());
      if (word >= flagWords.size()) return Error("bad schema flags in " + std::string(c.name()));
      if (!(flagWords[word] >> p.flagBit() & 1)) continue;
      // A bare flag takes no bytes: its bit is the whole value.
      if (p.type().name() == "true") {
        obj->Set(p.name(), tl::Value(true));
        continue;
      }
    }
    if (p.type().isGeneric()) {
      size_t used = 0;
      auto inner = DecodeFunction(data.substr(pos), &used, depth + 1);
      QP_TRY(inner, c.name());
      obj->Set(p.name(), tl::Value(*inner));
      pos += used;
      continue;
    }
    size_t used = 0;
    auto value = tl::Decode(data.substr(pos), TypeText(p.type()), &used);
    QP_TRY(value, std::string(c.name()) + "." + std::string(p.name()));
    obj->Set(p.name(), std::move(*value));
    pos += used;
  }
  // A nested call leaves the bytes after it to its caller; without `consumed` the call must fill
  // the data exactly.
  if (consumed) {
    *consumed = pos;
  } else if (pos != data.size()) {
    return Error("trailing bytes after " + std::string(c.name()));
  }
  return tl::ObjectPtr(obj);
}

Result<Request> DecodeRequest(BytesView data) {
  auto top = DecodeFunction(data);
  QP_TRY(top);
  Request req;
  tl::ObjectPtr cur = *top;
  for (;;) {
    std::string name(cur->Name());
    bool wrapper = name == "invokeWithLayer" || name == "initConnection" ||
                   name == "invokeWithoutUpdates" || name == "invokeAfterMsg" ||
                   name == "invokeAfterMsgs";
    if (!wrapper) break;
    req.wrappers.push_back(name);
    if (name == "invokeWithLayer") req.layer = cur->Int("layer");
    if (name == "initConnection") req.init = cur;
    tl::ObjectPtr next = cur->Obj("query");
    if (!next) return Error(name + " without a query");
    cur = next;
  }
  req.query = cur;
  req.method = std::string(cur->Name());
  return req;
}

}  // namespace qp::sandbox
