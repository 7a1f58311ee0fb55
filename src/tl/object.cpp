// Dynamic TL objects: building, field access and the readable dump.
#include <charconv>
#include <cstdio>

#include "tl/schema_impl.h"

namespace qp::tl {

namespace {

// Builds TL objects by field name against the schema and reads them back the same way. An object
// holds a combinator handle and one value slot per parameter, so the index ParamIndex returns
// serves both lists. Building never throws for a bad name: the problem is stored as text and the
// chain of Set calls carries on. The typed readers go through Get and fall back to zero, empty or
// null when the field is missing or holds another type. Dumping is a mutual recursion between
// DumpObject and DumpValue that appends to one string.
const Bytes kEmptyBytes;
// Str and Vec return references, so their fallbacks must outlive the call; these two constants
// provide that.
const Vector kEmptyVector;

// Decides between quoted text and hex. Control bytes, newline and tab included, select hex, while
// an empty string passes and is dumped as "".
bool IsPrintableUtf8(const Bytes& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
    // The last continuation byte sits at i + n, which must be inside the string. For C3 A9 at i =
    // 0, n is 1 and 1 < 2 holds; a lone C3 gives 1 >= 1 and is rejected before the loop reads past
    // the end.
    if (n == 0 || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

void DumpBytes(const Bytes& s, std::string& out) {
  if (IsPrintableUtf8(s)) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out += "0x";
  // Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index before
  // kHex.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

void DumpValue(const Value& v, std::string& out);

void DumpObject(const Object& o, std::string& out) {
  const Combinator c = o.combinator();
  if (!c) {
    out += "<nil>";
    return;
  }
  out += c.name();
  out += '{';
  bool first = true;
  const Records<Param> params = c.params();
  // Both lengths bound the loop because the names come from the schema and the values from the
  // object.
  for (size_t i = 0; i < params.size() && i < o.fields().size(); ++i) {
    const Value& v = o.fields()[i];
    if (v.IsAbsent()) continue;
    // Absent fields are skipped, so the separator depends on what was already written and not on
    // i.
    if (!first) out += ' ';
    first = false;
    out += params[i].name();
    out += ':';
    DumpValue(v, out);
  }
  out += '}';
}

void DumpValue(const Value& v, std::string& out) {
  char buf[40];
  // The cases are positions in the variant's type list. Reordering its alternatives without
  // changing them here makes std::get throw.
  switch (v.v.index()) {
    case 0: out += "<nil>"; break;
    case 1: out += std::get<bool>(v.v) ? "true" : "false"; break;
    case 2: out += std::to_string(std::get<int32_t>(v.v)); break;
    case 3: out += std::to_string(std::get<int64_t>(v.v)); break;
    case 4: {
      // The shortest round-trip form of a double takes at most 24 characters, so 40 are enough and
      // the error code needs no check.
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(v.v));
      out.append(buf, r.ptr);
      break;
    }
    case 5: DumpBytes(std::get<Bytes>(v.v), out); break;
    case 6: {
      const ObjectPtr& o = std::get<ObjectPtr>(v.v);
      if (o) DumpObject(*o, out);
      else out += "<nil>";
      break;
    }
    case 7: {
      out += '[';
      const Vector& vec = std::get<Vector>(v.v);
      for (size_t i = 0; i < vec.size(); ++i) {
        if (i) out += ' ';
        DumpValue(vec[i], out);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

Value::Value(Object o) : v(std::make_shared<const Object>(std::move(o))) {}

std::string Value::Dump() const {
  std::string out;
  DumpValue(*this, out);
  return out;
}

// An unknown name leaves the handle and the slots empty. Later Set calls then return at once,
// which keeps this message as the one reported.
Object::Object(std::string_view name) : Object(Schema::Get().ByName(name)) {
  if (!c_) problem_ = std::make_shared<const std::string>("unknown TL name \"" + std::string(name) + "\"");
}

Object::Object(Combinator c) : c_(c) {
  if (c_) fields_.resize(c_.params().size());
}

Object& Object::Set(std::string_view field, Value value) {
  if (!c_) return *this;
  int i = c_.ParamIndex(field);
  if (i < 0) {
    // The first problem wins: after two misspelled fields, the text names the earlier one.
    if (!problem_)
      problem_ = std::make_shared<const std::string>(std::string(c_.name()) + " has no field \"" +
                                                     std::string(field) + "\"");
    return *this;
  }
  if (c_.params()[static_cast<size_t>(i)].isFlagsWord()) return *this;  // computed when encoding
  fields_[i] = std::move(value);
  return *this;
}

std::string_view Object::Name() const { return c_ ? c_.name() : std::string_view(); }
uint32_t Object::Id() const { return c_ ? c_.id() : 0; }
std::string Object::TypeName() const { return std::string(Name()); }

std::string Object::Dump() const {
  std::string out;
  DumpObject(*this, out);
  return out;
}

// The pointer refers to the object's own slot, so it must not be kept across a Set of that field
// or past the object's life.
const Value* Object::Get(std::string_view field) const {
  if (!c_) return nullptr;
  int i = c_.ParamIndex(field);
  if (i < 0 || static_cast<size_t>(i) >= fields_.size() || fields_[i].IsAbsent()) return nullptr;
  return &fields_[i];
}

// A stored 0 or empty string counts as present. A stored false depends on the declared type: a
// Bool field is present, a `true` flag is not, hence the look at the compiled node.
bool Object::Has(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return false;
  const bool* b = std::get_if<bool>(&v->v);
  // A `true` flag field is present only when set.
  if (b) {
    const detail::Tables& t = *c_.tables();
    const Param p = c_.FindParam(field);
    if (t.nodes[static_cast<size_t>(t.params[static_cast<size_t>(p.index())].node)].kind == detail::Kind::kTrue) return *b;
  }
  return true;
}

int32_t Object::Int(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return 0;
  if (auto* i = std::get_if<int32_t>(&v->v)) return *i;
  // Narrowing keeps the low 32 bits: 4294967297 reads as 1. Use Long where the value may be
  // larger.
  if (auto* l = std::get_if<int64_t>(&v->v)) return static_cast<int32_t>(*l);
  return 0;
}

int64_t Object::Long(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return 0;
  if (auto* l = std::get_if<int64_t>(&v->v)) return *l;
  if (auto* i = std::get_if<int32_t>(&v->v)) return *i;
  return 0;
}

double Object::Double(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return 0;
  // Integers are not converted here: a field holding int 3 reads as 0.
  if (auto* d = std::get_if<double>(&v->v)) return *d;
  return 0;
}

bool Object::Bool(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(&v->v)) return *b;
  return false;
}

const Bytes& Object::Str(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return kEmptyBytes;
  if (auto* s = std::get_if<Bytes>(&v->v)) return *s;
  return kEmptyBytes;
}

ObjectPtr Object::Obj(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return nullptr;
  // The copy shares ownership, so the child stays valid after its parent is gone.
  if (auto* o = std::get_if<ObjectPtr>(&v->v)) return *o;
  return nullptr;
}

const Vector& Object::Vec(std::string_view field) const {
  const Value* v = Get(field);
  if (!v) return kEmptyVector;
  if (auto* vec = std::get_if<Vector>(&v->v)) return *vec;
  return kEmptyVector;
}

}  // namespace qp::tl
