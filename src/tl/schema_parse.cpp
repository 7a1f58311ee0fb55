// Schema text parsing: builds, at run time, the same tables that tl_gen writes out at build time.
#include <cctype>
#include <cstdio>

#include "tl/schema_impl.h"
#include "tl/type_expr.h"

namespace qp::tl {
namespace {

using detail::IdSlot;
using detail::TypeInfo;
using detail::TypeNode;

// A schema parsed at run time: the tables that its Impl views.
struct ParsedSchema : Schema::Impl {
  std::deque<std::string> texts;   // definition lines and result types
  std::deque<TypeRef> refs;        // element types of the fields' TypeRefs
  std::deque<std::vector<Param>> params;
  std::vector<Combinator> combinators;
  detail::TypeTable typeTable;
  std::vector<TypeInfo> typeInfos;
  std::deque<std::vector<const Combinator*>> typeConstructors;
  std::vector<IdSlot> constructorSlots, functionSlots;
  std::vector<int32_t> nameSlots, typeSlots, nodeSlots;
  std::vector<const TypeNode*> nodeTable;  // the typeTable's nodes, numbered for nodeSlots
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void SplitWords(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
}

// A TypeRef viewing `text`, which the schema owns.
TypeRef MakeRef(std::string_view text, std::deque<TypeRef>& arena) {
  detail::TypeExpr e = detail::SplitTypeExpr(text);
  TypeRef t;
  t.isGeneric = e.generic;
  t.name = e.percent ? std::string_view(e.name.data() - 1, e.name.size() + 1) : e.name;
  t.bare = e.percent || !detail::IsBoxedName(e.name);
  if (!e.element.empty()) t.element = &arena.emplace_back(MakeRef(e.element, arena));
  return t;
}

Result<uint32_t> ParseId(std::string_view hex, std::string_view name) {
  uint32_t id = 0;
  for (char ch : hex) {
    int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
            : (ch >= 'a' && ch <= 'f')                  ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F')                  ? ch - 'A' + 10
                                                        : -1;
    if (d < 0) return Error("bad combinator id in " + std::string(name));
    id = id << 4 | static_cast<uint32_t>(d);
  }
  return id;
}

class Parser {
 public:
  explicit Parser(ParsedSchema& impl) : impl_(impl) {}

  Status ParseText(std::string_view text, std::string_view file) {
    bool functions = false;
    int lineNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = Trim(text.substr(pos, nl - pos));
      pos = nl + 1;
      ++lineNo;
      if (line.empty() || line.starts_with("//")) continue;
      if (line == "---functions---") {
        functions = true;
        continue;
      }
      if (line == "---types---") {
        functions = false;
        continue;
      }
      char where[64];
      std::snprintf(where, sizeof where, ":%d", lineNo);
      QP_TRY(ParseLine(line, functions), std::string(file) + where);
    }
    return Status::Ok();
  }

 private:
  Status ParseLine(std::string_view line, bool functions) {
    size_t comment = line.find("//");
    if (comment != std::string_view::npos) line = Trim(line.substr(0, comment));
    if (line.empty()) return Status::Ok();
    if (line.back() != ';') return Error("definition does not end with ';'");
    line.remove_suffix(1);
    line = impl_.texts.emplace_back(line);  // the schema's records view this copy
    SplitWords(line, words_);
    const std::vector<std::string_view>& words = words_;
    if (words.empty()) return Error("empty definition");
    size_t hash = words[0].find('#');
    // Built-in declarations ("int ? = Int", "vector {t:Type} # [ t ] = Vector t") carry no id.
    if (hash == std::string_view::npos) return Status::Ok();
    Combinator c;
    c.name = words[0].substr(0, hash);
    std::string_view hex = words[0].substr(hash + 1);
    if (c.name.empty() || hex.empty() || hex.size() > 8) return Error("bad combinator name or id");
    Result<uint32_t> id = ParseId(hex, c.name);
    QP_TRY(id);
    c.id = *id;
    // The vector wrapper is encoded by hand; only its id is kept.
    if (c.name == "vector") {
      impl_.vectorId = c.id;
      return Status::Ok();
    }
    c.isFunction = functions;
    std::vector<Param>& params = impl_.params.emplace_back();
    params.reserve(words.size());
    size_t i = 1;
    for (; i < words.size() && words[i] != "="; ++i) {
      std::string_view w = words[i];
      if (w.front() == '{') continue;  // {X:Type}: the generic parameter of a wrapper
      Result<Param> p = ParseParam(w, c.name, params);
      QP_TRY(p);
      params.push_back(*p);
    }
    if (i + 1 >= words.size()) return Error("missing result type in " + std::string(c.name));
    std::string result;
    for (size_t k = i + 1; k < words.size(); ++k) {
      if (!result.empty()) result += ' ';
      result += words[k];
    }
    c.resultType = impl_.texts.emplace_back(std::move(result));
    c.params = params;
    impl_.combinators.push_back(c);
    return Status::Ok();
  }

  // One field "name:type" or "name:flags.N?type"; `before` holds the fields to its left.
  Result<Param> ParseParam(std::string_view w, std::string_view owner, const std::vector<Param>& before) {
    std::string in = " in " + std::string(owner);
    size_t colon = w.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == w.size())
      return Error("bad field \"" + std::string(w) + "\"" + in);
    Param p;
    p.name = w.substr(0, colon);
    std::string_view type = w.substr(colon + 1);
    size_t q = type.find('?');
    if (q != std::string_view::npos) {
      std::string_view cond = type.substr(0, q);
      type = type.substr(q + 1);
      size_t dot = cond.find('.');
      if (dot == std::string_view::npos) return Error("bad condition" + in);
      std::string_view flagsName = cond.substr(0, dot);
      int bit = 0;
      std::string_view digits = cond.substr(dot + 1);
      if (digits.empty() || digits.size() > 2) return Error("bad flag bit" + in);
      for (char ch : digits) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return Error("bad flag bit" + in);
        bit = bit * 10 + (ch - '0');
      }
      if (bit > 31) return Error("flag bit above 31" + in);
      for (size_t k = 0; k < before.size(); ++k)
        if (before[k].name == flagsName) p.flagsParam = static_cast<int>(k);
      if (p.flagsParam < 0 || !before[p.flagsParam].isFlagsWord)
        return Error("condition on unknown flags word" + in);
      p.flagBit = bit;
    }
    p.type = MakeRef(type, impl_.refs);
    p.isFlagsWord = p.type.name == "#";
    p.node = impl_.typeTable.Intern(type);
    return p;
  }

  ParsedSchema& impl_;
  std::vector<std::string_view> words_;
};

// The indexes over the parsed combinators.
Status Index(ParsedSchema& impl) {
  impl.all = impl.combinators;
  std::vector<std::string_view> names;
  std::vector<IdSlot> constructors, functions;
  for (size_t i = 0; i < impl.all.size(); ++i) {
    const Combinator& c = impl.all[i];
    names.push_back(c.name);
    if (c.id != 0) (c.isFunction ? functions : constructors).push_back({c.id, static_cast<int32_t>(i)});
  }
  std::string_view dupName;
  if (!detail::NameMap<Combinator>::Build(names, impl.nameSlots, &dupName))
    return Error("duplicate name " + std::string(dupName));
  uint32_t dupId = 0;
  if (!detail::IdMap::Build(constructors, impl.constructorSlots, &dupId) ||
      !detail::IdMap::Build(functions, impl.functionSlots, &dupId)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "duplicate id %08x", dupId);
    return Error(buf);
  }
  impl.byName = detail::NameMap<Combinator>(impl.nameSlots, impl.all.data());
  impl.constructors = detail::IdMap(impl.constructorSlots, impl.all.data());
  impl.functions = detail::IdMap(impl.functionSlots, impl.all.data());
  return Status::Ok();
}

// Boxed types in order of their first constructor, and the nodes of every type expression.
void IndexTypes(ParsedSchema& impl) {
  std::unordered_map<std::string_view, int> ids;
  for (Combinator& c : impl.combinators) {
    if (c.isFunction) continue;
    auto [it, inserted] = ids.emplace(c.resultType, static_cast<int>(ids.size()));
    if (inserted) {
      impl.typeInfos.push_back({c.resultType, it->second, {}});
      impl.typeConstructors.emplace_back();
    }
    c.typeId = it->second;
    impl.typeConstructors[c.typeId].push_back(&c);
  }
  std::vector<std::string_view> types;
  for (TypeInfo& t : impl.typeInfos) {
    t.constructors = impl.typeConstructors[t.id];
    types.push_back(t.name);
  }
  std::string_view unused;
  detail::NameMap<TypeInfo>::Build(types, impl.typeSlots, &unused);
  impl.types = detail::NameMap<TypeInfo>(impl.typeSlots, impl.typeInfos.data());
  for (const Combinator& c : impl.combinators) {
    if (c.isFunction) impl.typeTable.Intern(c.resultType);
  }
  impl.typeTable.Resolve(impl);
  std::vector<std::string_view> nodes;
  for (const TypeNode& n : impl.typeTable.nodes()) {
    nodes.push_back(n.text);
    impl.nodeTable.push_back(&n);
  }
  detail::NameMap<TypeNode>::Build(nodes, impl.nodeSlots, &unused);
  impl.nodes = detail::NameMap<TypeNode>(impl.nodeSlots, std::span<const TypeNode* const>(impl.nodeTable));
}

}  // namespace

Result<Schema> Schema::Parse(std::string_view apiText, std::string_view mtprotoText,
                             std::string_view builtinText) {
  auto impl = std::make_shared<ParsedSchema>();
  impl->combinators.reserve(2400);
  Parser parser(*impl);
  QP_TRY(parser.ParseText(apiText, "api.tl"), "parse TL schema");
  QP_TRY(parser.ParseText(mtprotoText, "mtproto.tl"), "parse TL schema");
  QP_TRY(parser.ParseText(builtinText, "builtin.tl"), "parse TL schema");
  // `combinators` is final from here on, so pointers into it stay valid.
  QP_TRY(Index(*impl), "parse TL schema");
  IndexTypes(*impl);
  const Combinator* message = impl->byName.Find("mtproto.message");
  if (message && message->id == 0) impl->message = message;
  Schema s;
  s.impl_ = std::move(impl);
  return s;
}

}  // namespace qp::tl
