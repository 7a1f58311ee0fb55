// Schema text parsing: builds, at run time, the same tables that tl_gen writes out at build time.
#include <cctype>
#include <cstdio>

#include "common/hex.h"
#include "tl/schema_impl.h"
#include "tl/type_expr.h"

namespace qp::tl {

using detail::CombinatorRecord;
using detail::IdSlot;
using detail::ParamRecord;
using detail::RefRecord;
using detail::TypeRecord;

// The tables of a schema parsed at run time, and what they view.
struct ParsedSchema::Storage {
  detail::StringPool strings;
  std::vector<RefRecord> refs;
  std::unordered_map<std::string, int32_t> refsByText;
  detail::NodeBuilder nodes{strings, 0, nullptr};
  std::vector<ParamRecord> params;
  std::vector<CombinatorRecord> combinators;
  std::vector<TypeRecord> types;
  std::vector<int32_t> typeConstructors;
  std::vector<IdSlot> constructorSlots, functionSlots;
  std::vector<int32_t> nameSlots, typeSlots, nodeSlots;
  detail::Tables tables;
};

ParsedSchema::ParsedSchema(std::shared_ptr<const Storage> storage)
    : Schema(&storage->tables), storage_(std::move(storage)) {}

namespace {

using Storage = ParsedSchema::Storage;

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

// The ref of a field type; equal texts share one ref, and an element comes before the refs that
// use it.
int32_t AddRef(std::string_view text, Storage& st) {
  if (auto it = st.refsByText.find(std::string(text)); it != st.refsByText.end()) return it->second;
  detail::TypeExpr e = detail::SplitTypeExpr(text);
  RefRecord r;
  r.isGeneric = e.generic;
  r.name = st.strings.Add(e.percent ? std::string_view(e.name.data() - 1, e.name.size() + 1) : e.name);
  r.bare = e.percent || !detail::IsBoxedName(e.name);
  if (!e.element.empty()) r.element = AddRef(e.element, st);
  const auto index = static_cast<int32_t>(st.refs.size());
  st.refs.push_back(r);
  st.refsByText.emplace(std::string(text), index);
  return index;
}

Result<uint32_t> ParseId(std::string_view hex, std::string_view name) {
  uint32_t id = 0;
  for (char ch : hex) {
    int d = HexDigitValue(ch);
    if (d < 0) return Error("bad combinator id in " + std::string(name));
    id = id << 4 | static_cast<uint32_t>(d);
  }
  return id;
}

class Parser {
 public:
  explicit Parser(Storage& st) : st_(st) {}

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

  // Texts of the combinators' result types, by combinator.
  std::vector<std::string>& results() { return results_; }

 private:
  Status ParseLine(std::string_view line, bool functions) {
    size_t comment = line.find("//");
    if (comment != std::string_view::npos) line = Trim(line.substr(0, comment));
    if (line.empty()) return Status::Ok();
    if (line.back() != ';') return Error("definition does not end with ';'");
    line.remove_suffix(1);
    SplitWords(line, words_);
    const std::vector<std::string_view>& words = words_;
    if (words.empty()) return Error("empty definition");
    size_t hash = words[0].find('#');
    // Built-in declarations ("int ? = Int", "vector {t:Type} # [ t ] = Vector t") carry no id.
    if (hash == std::string_view::npos) return Status::Ok();
    std::string_view name = words[0].substr(0, hash);
    std::string_view hex = words[0].substr(hash + 1);
    if (name.empty() || hex.empty() || hex.size() > 8) return Error("bad combinator name or id");
    Result<uint32_t> id = ParseId(hex, name);
    QP_TRY(id);
    // The vector wrapper is encoded by hand; only its id is kept.
    if (name == "vector") {
      st_.tables.vectorId = *id;
      return Status::Ok();
    }
    CombinatorRecord c;
    c.name = st_.strings.Add(name);
    c.id = *id;
    c.isFunction = functions;
    c.paramFirst = static_cast<uint32_t>(st_.params.size());
    size_t i = 1;
    for (; i < words.size() && words[i] != "="; ++i) {
      std::string_view w = words[i];
      if (w.front() == '{') continue;  // {X:Type}: the generic parameter of a wrapper
      Result<ParamRecord> p = ParseParam(w, name, c.paramFirst);
      QP_TRY(p);
      st_.params.push_back(*p);
    }
    c.paramCount = static_cast<uint32_t>(st_.params.size()) - c.paramFirst;
    if (i + 1 >= words.size()) return Error("missing result type in " + std::string(name));
    std::string result;
    for (size_t k = i + 1; k < words.size(); ++k) {
      if (!result.empty()) result += ' ';
      result += words[k];
    }
    c.resultType = st_.strings.Add(result);
    st_.combinators.push_back(c);
    results_.push_back(std::move(result));
    return Status::Ok();
  }

  // One field "name:type" or "name:flags.N?type"; the fields to its left are params[first, end).
  Result<ParamRecord> ParseParam(std::string_view w, std::string_view owner, uint32_t first) {
    std::string in = " in " + std::string(owner);
    size_t colon = w.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == w.size())
      return Error("bad field \"" + std::string(w) + "\"" + in);
    ParamRecord p;
    std::string_view name = w.substr(0, colon);
    p.name = st_.strings.Add(name);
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
      for (size_t k = first; k < st_.params.size(); ++k)
        if (st_.strings.Get(st_.params[k].name) == flagsName) p.flagsParam = static_cast<int32_t>(k - first);
      if (p.flagsParam < 0 || !st_.params[first + static_cast<size_t>(p.flagsParam)].isFlagsWord)
        return Error("condition on unknown flags word" + in);
      p.flagBit = bit;
    }
    p.type = AddRef(type, st_);
    p.isFlagsWord = st_.strings.Get(st_.refs[static_cast<size_t>(p.type)].name) == "#";
    p.node = st_.nodes.Intern(type);
    return p;
  }

  Storage& st_;
  std::vector<std::string_view> words_;
  std::vector<std::string> results_;
};

// The id and name indexes over the parsed combinators.
Status Index(Storage& st) {
  std::vector<std::string_view> names;
  std::vector<IdSlot> constructors, functions;
  for (size_t i = 0; i < st.combinators.size(); ++i) {
    const CombinatorRecord& c = st.combinators[i];
    names.push_back(st.strings.Get(c.name));
    if (c.id != 0) (c.isFunction ? functions : constructors).push_back({c.id, static_cast<int32_t>(i)});
  }
  std::string_view dupName;
  if (!detail::BuildNameSlots(names, st.nameSlots, &dupName)) return Error("duplicate name " + std::string(dupName));
  uint32_t dupId = 0;
  if (!detail::BuildIdSlots(constructors, st.constructorSlots, &dupId) ||
      !detail::BuildIdSlots(functions, st.functionSlots, &dupId)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "duplicate id %08x", dupId);
    return Error(buf);
  }
  return Status::Ok();
}

// Boxed types in order of their first constructor, with their constructors.
void IndexTypes(Storage& st, const std::vector<std::string>& results) {
  std::unordered_map<std::string_view, int32_t> ids;
  std::vector<std::vector<int32_t>> members;
  for (size_t i = 0; i < st.combinators.size(); ++i) {
    CombinatorRecord& c = st.combinators[i];
    if (c.isFunction) continue;
    auto [it, inserted] = ids.emplace(results[i], static_cast<int32_t>(ids.size()));
    if (inserted) {
      st.types.push_back({c.resultType, 0, 0});
      members.emplace_back();
    }
    c.typeId = it->second;
    members[static_cast<size_t>(c.typeId)].push_back(static_cast<int32_t>(i));
  }
  std::vector<std::string_view> names;
  for (size_t t = 0; t < st.types.size(); ++t) {
    st.types[t].first = static_cast<uint32_t>(st.typeConstructors.size());
    st.types[t].count = static_cast<uint32_t>(members[t].size());
    st.typeConstructors.insert(st.typeConstructors.end(), members[t].begin(), members[t].end());
    names.push_back(st.strings.Get(st.types[t].name));
  }
  std::string_view unused;
  detail::BuildNameSlots(names, st.typeSlots, &unused);
}

// The tables view of everything but the nodes, which are linked to it and then added.
void Assemble(Storage& st, const std::vector<std::string>& results) {
  for (size_t i = 0; i < st.combinators.size(); ++i)
    if (st.combinators[i].isFunction) st.nodes.Intern(results[i]);
  const int32_t object = st.nodes.Intern("Object");  // where a container's message body stands
  detail::Tables& t = st.tables;
  t.strings = st.strings.text();
  t.refs = st.refs;
  t.params = st.params;
  t.combinators = st.combinators;
  t.types = st.types;
  t.typeConstructors = st.typeConstructors;
  t.constructorSlots = st.constructorSlots;
  t.functionSlots = st.functionSlots;
  t.nameSlots = st.nameSlots;
  t.typeSlots = st.typeSlots;
  st.nodes.Resolve(t);
  std::vector<std::string_view> texts;
  for (const detail::NodeRecord& n : st.nodes.nodes()) texts.push_back(st.nodes.Text(n));
  std::string_view unused;
  detail::BuildNameSlots(texts, st.nodeSlots, &unused);
  t.nodes = st.nodes.nodes();
  t.nodeSlots = st.nodeSlots;
  t.objectNode = object;
  const int32_t message = t.FindCombinator("mtproto.message");
  if (message >= 0 && t.combinators[static_cast<size_t>(message)].id == 0) t.message = message;
}

}  // namespace

Result<ParsedSchema> Schema::Parse(std::string_view apiText, std::string_view mtprotoText,
                                   std::string_view builtinText) {
  auto st = std::make_shared<Storage>();
  st->combinators.reserve(2400);
  Parser parser(*st);
  QP_TRY(parser.ParseText(apiText, "api.tl"), "parse TL schema");
  QP_TRY(parser.ParseText(mtprotoText, "mtproto.tl"), "parse TL schema");
  QP_TRY(parser.ParseText(builtinText, "builtin.tl"), "parse TL schema");
  QP_TRY(Index(*st), "parse TL schema");
  IndexTypes(*st, parser.results());
  Assemble(*st, parser.results());
  return ParsedSchema(std::move(st));
}

}  // namespace qp::tl
