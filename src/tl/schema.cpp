// Schema text parsing, indexes and compiled types.
#include <cctype>
#include <cstdio>

#include "tl/schema_impl.h"

namespace qp::tl {
namespace embedded {
extern const char kApiSchemaText[];
extern const unsigned long kApiSchemaTextSize;
extern const char kMtprotoSchemaText[];
extern const unsigned long kMtprotoSchemaTextSize;
}  // namespace embedded

namespace {

// Combinators that every codec knows by hand: the schema files list them only in comments (a
// file that defined one itself would fail the duplicate-name check).
// The container's element is named mtproto.message here, as the API schema has its own
// `message`; it never travels boxed, so it has no id.
constexpr std::string_view kBuiltinText =
    "boolFalse#bc799737 = Bool;\n"
    "boolTrue#997275b5 = Bool;\n"
    "true#3fedd339 = True;\n"
    "null#56730bcc = Null;\n"
    "error#c4b9f9bb code:int text:string = Error;\n"
    "rpc_result#f35c6d01 req_msg_id:long result:Object = RpcResult;\n"
    "mtproto.message#0 msg_id:long seqno:int bytes:int body:Object = mtproto.Message;\n"
    "msg_container#73f1f8dc messages:vector<mtproto.message> = MessageContainer;\n"
    "gzip_packed#3072cfa1 packed_data:bytes = Object;\n";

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

// Boxed types are named with an upper-case first letter in their last dotted component.
bool IsBoxedName(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return !last.empty() && std::isupper(static_cast<unsigned char>(last[0]));
}

TypeRef ParseTypeRef(std::string_view s) {
  TypeRef t;
  if (!s.empty() && s[0] == '!') {
    t.isGeneric = true;
    s.remove_prefix(1);
  }
  bool percent = !s.empty() && s[0] == '%';
  if (percent) s.remove_prefix(1);
  size_t lt = s.find('<');
  if (lt != std::string_view::npos && s.back() == '>') {
    t.element = std::make_shared<TypeRef>(ParseTypeRef(s.substr(lt + 1, s.size() - lt - 2)));
    s = s.substr(0, lt);
  }
  t.name = std::string(s);
  t.bare = percent || !IsBoxedName(s);
  if (percent) t.name.insert(0, "%");
  return t;
}

std::string TypeText(const TypeRef& t) {
  std::string s = t.isGeneric ? "!" + t.name : t.name;
  if (t.element) s += "<" + TypeText(*t.element) + ">";
  return s;
}

class Parser {
 public:
  explicit Parser(Schema::Impl& impl) : impl_(impl) {}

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
      Status st = ParseLine(line, functions);
      if (!st) {
        char where[64];
        std::snprintf(where, sizeof where, ":%d", lineNo);
        return Wrap(std::string(file) + where, std::move(st).error());
      }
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
    SplitWords(line, words_);
    const std::vector<std::string_view>& words = words_;
    if (words.empty()) return Error("empty definition");
    size_t hash = words[0].find('#');
    // Built-in declarations ("int ? = Int", "vector {t:Type} # [ t ] = Vector t") carry no id.
    if (hash == std::string_view::npos) return Status::Ok();
    Combinator c;
    c.name = std::string(words[0].substr(0, hash));
    std::string_view hex = words[0].substr(hash + 1);
    if (c.name.empty() || hex.empty() || hex.size() > 8) return Error("bad combinator name or id");
    uint32_t id = 0;
    for (char ch : hex) {
      int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (ch >= 'a' && ch <= 'f')                  ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F')                  ? ch - 'A' + 10
                                                          : -1;
      if (d < 0) return Error("bad combinator id in " + c.name);
      id = id << 4 | static_cast<uint32_t>(d);
    }
    c.id = id;
    c.isFunction = functions;
    c.params.reserve(words.size());
    size_t i = 1;
    for (; i < words.size() && words[i] != "="; ++i) {
      std::string_view w = words[i];
      if (w.front() == '{') continue;  // {X:Type}: the generic parameter of a wrapper
      size_t colon = w.find(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == w.size())
        return Error("bad field \"" + std::string(w) + "\" in " + c.name);
      Param p;
      p.name = std::string(w.substr(0, colon));
      std::string_view type = w.substr(colon + 1);
      size_t q = type.find('?');
      if (q != std::string_view::npos) {
        std::string_view cond = type.substr(0, q);
        type = type.substr(q + 1);
        size_t dot = cond.find('.');
        if (dot == std::string_view::npos) return Error("bad condition in " + c.name);
        std::string_view flagsName = cond.substr(0, dot);
        int bit = 0;
        std::string_view digits = cond.substr(dot + 1);
        if (digits.empty() || digits.size() > 2) return Error("bad flag bit in " + c.name);
        for (char ch : digits) {
          if (!std::isdigit(static_cast<unsigned char>(ch))) return Error("bad flag bit in " + c.name);
          bit = bit * 10 + (ch - '0');
        }
        if (bit > 31) return Error("flag bit above 31 in " + c.name);
        p.flagsParam = c.ParamIndex(flagsName);
        if (p.flagsParam < 0 || !c.params[p.flagsParam].isFlagsWord)
          return Error("condition on unknown flags word in " + c.name);
        p.flagBit = bit;
      }
      p.type = ParseTypeRef(type);
      p.isFlagsWord = p.type.name == "#";
      p.node = impl_.types.Intern(type);
      c.params.push_back(std::move(p));
    }
    if (i + 1 >= words.size()) return Error("missing result type in " + c.name);
    std::string result;
    for (size_t k = i + 1; k < words.size(); ++k) {
      if (!result.empty()) result += ' ';
      result += words[k];
    }
    c.resultType = std::move(result);
    impl_.all.push_back(std::move(c));
    return Status::Ok();
  }

  Schema::Impl& impl_;
  std::vector<std::string_view> words_;
};

uint32_t MinSize(const detail::TypeNode& n) {
  using detail::Kind;
  switch (n.kind) {
    case Kind::kLong:
    case Kind::kDouble: return 8;
    case Kind::kInt128: return 16;
    case Kind::kInt256: return 32;
    default: return 4;  // every other value, bare combinators included, takes a word or more
  }
}

}  // namespace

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

// ---- Id map ------------------------------------------------------------------------------

namespace detail {

bool IdMap::Insert(uint32_t id, const Combinator* c) {
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& s : old)
      if (s.id) Insert(s.id, s.c);
  }
  size_t i = Hash(id);
  while (slots_[i].id != 0) {
    if (slots_[i].id == id) return false;
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{id, c};
  ++size_;
  return true;
}

}  // namespace detail

// ---- Type table ---------------------------------------------------------------------------

namespace detail {

const TypeNode* TypeTable::Find(std::string_view text) const {
  auto it = byText_.find(text);
  return it == byText_.end() ? nullptr : it->second;
}

const TypeNode* TypeTable::Intern(std::string_view text) {
  if (const TypeNode* n = Find(text)) return n;
  TypeRef ref = ParseTypeRef(text);
  TypeNode node;
  node.text = std::string(text);
  const std::string& name = ref.name;
  if (ref.isGeneric) {
    node.kind = Kind::kAny;
    node.allowFunctions = true;
  } else if (name == "int") {
    node.kind = Kind::kInt;
  } else if (name == "long") {
    node.kind = Kind::kLong;
  } else if (name == "double") {
    node.kind = Kind::kDouble;
  } else if (name == "string" || name == "bytes") {
    node.kind = Kind::kBytes;
  } else if (name == "int128") {
    node.kind = Kind::kInt128;
  } else if (name == "int256") {
    node.kind = Kind::kInt256;
  } else if (name == "Bool") {
    node.kind = Kind::kBool;
  } else if (name == "true") {
    node.kind = Kind::kTrue;
  } else if (name == "#") {
    node.kind = Kind::kFlags;
  } else if (name == "Vector" || name == "vector") {
    node.kind = name == "Vector" ? Kind::kVector : Kind::kBareVector;
    std::string elem = ref.element ? TypeText(*ref.element) : "Object";
    node.elem = Intern(elem);
  } else if (name == "Object" || (name.size() == 1 && std::isupper(static_cast<unsigned char>(name[0])))) {
    // Object, or a wrapper's generic result type X.
    node.kind = Kind::kAny;
    node.allowFunctions = name == "Object";
  } else {
    node.kind = ref.bare ? Kind::kBare : Kind::kBoxed;
  }
  node.minSize = MinSize(node);
  nodes_.push_back(std::move(node));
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
      int id = impl.TypeId(std::string_view(n.text).substr(1));
      if (id >= 0 && impl.constructorsOfType[id].size() == 1) n.bare = impl.constructorsOfType[id][0];
    } else if (n.kind == Kind::kBare) {
      auto it = impl.byName.find(n.text);
      if (it != impl.byName.end() && !it->second->isFunction) n.bare = it->second;
    }
  }
}

}  // namespace detail

// ---- Schema -------------------------------------------------------------------------------

int Schema::Impl::TypeId(std::string_view name) const {
  auto it = typeIds.find(std::string(name));
  return it == typeIds.end() ? -1 : it->second;
}

const detail::TypeNode* Schema::Impl::Lookup(std::string_view text,
                                             std::optional<detail::TypeTable>& scratch) const {
  if (const detail::TypeNode* n = types.Find(text)) return n;
  const detail::TypeNode* n = scratch.emplace().Intern(text);
  scratch->Resolve(*this);
  return n;
}

Result<Schema> Schema::Parse(std::string_view apiText, std::string_view mtprotoText) {
  auto impl = std::make_shared<Impl>();
  impl->all.reserve(2400);
  Parser parser(*impl);
  Status st = parser.ParseText(apiText, "api.tl");
  if (st) st = parser.ParseText(mtprotoText, "mtproto.tl");
  if (!st) return Wrap("parse TL schema", std::move(st).error());

  // The built-ins, which the files show only in comments.
  if (st = parser.ParseText(kBuiltinText, "builtin"); !st) return Wrap("parse TL schema", std::move(st).error());

  // Indexes. `all` is final from here on, so pointers into it stay valid.
  impl->byName.reserve(impl->all.size());
  for (Combinator& c : impl->all) {
    if (!impl->byName.emplace(c.name, &c).second)
      return Error("parse TL schema: duplicate name " + c.name);
    if (c.id == 0) continue;
    auto& byId = c.isFunction ? impl->functions : impl->constructors;
    if (!byId.Insert(c.id, &c)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "parse TL schema: duplicate id %08x", c.id);
      return Error(buf);
    }
  }
  for (Combinator& c : impl->all) {
    if (c.isFunction) continue;
    auto [it, inserted] = impl->typeIds.emplace(c.resultType, static_cast<int>(impl->typeIds.size()));
    if (inserted) impl->constructorsOfType.emplace_back();
    c.typeId = it->second;
    impl->constructorsOfType[c.typeId].push_back(&c);
  }
  for (Combinator& c : impl->all) {
    if (c.isFunction) impl->types.Intern(c.resultType);
  }
  impl->types.Resolve(*impl);
  auto it = impl->byName.find("mtproto.message");
  if (it != impl->byName.end() && it->second->id == 0) impl->message = it->second;
  Schema s;
  s.impl_ = std::move(impl);
  return s;
}

const Schema& Schema::Get() {
  static const Schema* schema = [] {
    auto parsed = Parse(std::string_view(embedded::kApiSchemaText, embedded::kApiSchemaTextSize),
                        std::string_view(embedded::kMtprotoSchemaText,
                                         embedded::kMtprotoSchemaTextSize));
    if (!parsed) {
      // The embedded text is checked by the unit tests; failing here is a build fault.
      std::fprintf(stderr, "fatal: %s\n", parsed.error().text.c_str());
      std::abort();
    }
    return new Schema(std::move(*parsed));
  }();
  return *schema;
}

const Combinator* Schema::ById(uint32_t id) const { return impl_->constructors.Find(id); }

const Combinator* Schema::FunctionById(uint32_t id) const { return impl_->functions.Find(id); }

const Combinator* Schema::ByName(std::string_view name) const {
  auto it = impl_->byName.find(name);
  return it == impl_->byName.end() ? nullptr : it->second;
}

const std::vector<Combinator>& Schema::All() const { return impl_->all; }

}  // namespace qp::tl
