// The schema model: ids against the CRC32 derivation, known ids, the build-time tables against
// the parsed files, type resolution, parse errors.
#include <algorithm>
#include <sstream>
#include <set>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tl/schema_impl.h"
#include "tl/test_support.h"

namespace qp::tl {
namespace {

using testing::DataPath;
using testing::LoadVectors;
using testing::ReadFile;

// The documented normalisation: no id, no ';', no flags.N?true fields, a field of type bytes
// written as string, '<' as a blank, no '>', '{' or '}', single blanks.
std::string Normalise(std::string_view definition) {
  std::istringstream words(std::string(definition.substr(0, definition.rfind(';'))));
  std::string out, w;
  for (bool first = true; words >> w; first = false) {
    if (first) w = w.substr(0, w.find('#'));
    size_t colon = w.find(':');
    if (colon != std::string::npos) {
      size_t q = w.find('?', colon);
      std::string_view type = std::string_view(w).substr(q == std::string::npos ? colon + 1 : q + 1);
      if (q != std::string::npos && type == "true") continue;
      if (type == "bytes") w = w.substr(0, w.size() - 5) + "string";
    }
    for (char c : w) {
      if (c == '>' || c == '{' || c == '}') continue;
      if (c == '<') {
        out += ' ';
        continue;
      }
      out += c;
    }
    out += ' ';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(TlSchema, IdsMatchTheirDefinitionsCrc) {
  const Schema& schema = Schema::Get();
  nlohmann::json derivation = LoadVectors("tl.json")["constructor_id_derivation"];
  std::set<std::string> known_exceptions(derivation["definitions_not_matching"].begin(),
                                         derivation["definitions_not_matching"].end());
  std::set<std::string> mismatches;
  int checked = 0;
  for (const char* file : {"telegram/api.tl", "telegram/mtproto.tl"}) {
    std::istringstream in(ReadFile(DataPath(file)));
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      size_t blank = line.find(' ');
      if (line.starts_with("//") || hash == std::string::npos || hash > blank || !line.ends_with(";")) continue;
      ++checked;
      std::string name = line.substr(0, hash);
      const Combinator c = schema.ByName(name);
      ASSERT_TRUE(c) << name;
      uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(hash + 1, blank - hash - 1), nullptr, 16));
      EXPECT_EQ(c.id(), id) << name;
      std::string norm = Normalise(line);
      uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(norm.data()), norm.size()));
      if (crc != id) mismatches.insert(name);
    }
  }
  EXPECT_EQ(checked, derivation["definitions_checked"].get<int>());
  EXPECT_EQ(mismatches, known_exceptions);
  for (const auto& ex : derivation["examples"]) {
    std::string norm = ex["normalized"];
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(norm.data()), norm.size()));
    EXPECT_EQ(crc, std::stoul(ex["crc32"].get<std::string>(), nullptr, 16)) << norm;
    std::string def = ex["definition"];
    if (def != "(documentation example)") {
      EXPECT_EQ(Normalise(def), norm);
    }
  }
}

TEST(TlSchema, KnownCombinators) {
  const Schema& s = Schema::Get();
  struct Case {
    const char* name;
    uint32_t id;
    bool function;
    const char* result;
  } cases[] = {
      {"user", 0x020b1422, false, "User"},  // written with seven hex digits
      {"users.getUsers", 0x0d91a548, true, "Vector<User>"},
      {"invokeWithLayer", 0xda9b0d0d, true, "X"},
      {"auth.sentCode", 0x5e002502, false, "auth.SentCode"},
      {"req_pq_multi", 0xbe7e8ef1, true, "ResPQ"},
      {"future_salts", 0xae500895, false, "FutureSalts"},
      {"boolTrue", 0x997275b5, false, "Bool"},
      {"gzip_packed", 0x3072cfa1, false, "Object"},
      {"rpc_result", 0xf35c6d01, false, "RpcResult"},
      {"msg_container", 0x73f1f8dc, false, "MessageContainer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Combinator byName = s.ByName(c.name);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName.id(), c.id);
    EXPECT_EQ(byName.isFunction(), c.function);
    EXPECT_EQ(byName.resultType(), c.result);
    EXPECT_EQ(c.function ? s.FunctionById(c.id) : s.ById(c.id), byName);
    EXPECT_FALSE(c.function ? s.ById(c.id) : s.FunctionById(c.id));
  }
  EXPECT_FALSE(s.ByName("noSuchThing"));  // tl-names: skip

  const Combinator user = s.ByName("user");
  const Param flags2 = user.FindParam("flags2");
  ASSERT_TRUE(flags2 && flags2.isFlagsWord());
  const Param usernames = user.FindParam("usernames");
  ASSERT_TRUE(usernames);
  EXPECT_EQ(user.params()[static_cast<size_t>(usernames.flagsParam())].name(), "flags2");
  EXPECT_EQ(usernames.flagBit(), 0);
  EXPECT_EQ(usernames.type().name(), "Vector");
  EXPECT_EQ(usernames.type().element().name(), "Username");
  EXPECT_EQ(usernames.typeText(), "Vector<Username>");
  const Param query = s.ByName("initConnection").FindParam("query");
  EXPECT_TRUE(query.type().isGeneric());
  const Param salts = s.ByName("future_salts").FindParam("salts");
  EXPECT_TRUE(salts.type().bare());
  EXPECT_TRUE(salts.type().element().bare());
  EXPECT_FALSE(user.FindParam("noSuchField"));
  EXPECT_FALSE(usernames.type().element().element());
}

// The constant tables are the tables that parsing the files gives, record for record and slot for
// slot, and every lookup finds the corresponding record.
template <class T>
void ExpectSameRecords(std::span<const T> a, std::span<const T> b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i]) << what << " " << i;
}

std::string RefText(TypeRef t) {
  std::string s = std::string(t.name()) + (t.bare() ? "/bare" : "") + (t.isGeneric() ? "/generic" : "");
  return t.element() ? s + "<" + RefText(t.element()) + ">" : s;
}

TEST(TlSchema, TablesMatchTheParsedFiles) {
  Result<ParsedSchema> parsed = Schema::Parse(ReadFile(DataPath("telegram/api.tl")),
                                              ReadFile(DataPath("telegram/mtproto.tl")),
                                              ReadFile(DataPath("telegram/builtin.tl")));
  ASSERT_TRUE(parsed) << parsed.error().text;
  const Schema& embedded = Schema::Get();
  const detail::Tables& a = embedded.tables();
  const detail::Tables& b = parsed->tables();
  EXPECT_EQ(a.strings, b.strings);
  ExpectSameRecords(a.refs, b.refs, "ref");
  ExpectSameRecords(a.nodes, b.nodes, "node");
  ExpectSameRecords(a.params, b.params, "param");
  ExpectSameRecords(a.combinators, b.combinators, "combinator");
  ExpectSameRecords(a.types, b.types, "type");
  ExpectSameRecords(a.typeConstructors, b.typeConstructors, "type constructor");
  ExpectSameRecords(a.constructorSlots, b.constructorSlots, "constructor slot");
  ExpectSameRecords(a.functionSlots, b.functionSlots, "function slot");
  ExpectSameRecords(a.nameSlots, b.nameSlots, "name slot");
  ExpectSameRecords(a.typeSlots, b.typeSlots, "type slot");
  ExpectSameRecords(a.nodeSlots, b.nodeSlots, "node slot");
  EXPECT_EQ(a.vectorId, b.vectorId);
  EXPECT_EQ(a.message, b.message);
  ASSERT_GE(a.message, 0);
  EXPECT_EQ(embedded.All()[static_cast<size_t>(a.message)].name(), "mtproto.message");
  ASSERT_GE(a.objectNode, 0);
  EXPECT_EQ(a.S(a.nodes[static_cast<size_t>(a.objectNode)].text), "Object");

  // The records read through the handles, and the lookups.
  ASSERT_EQ(embedded.All().size(), parsed->All().size());
  for (size_t i = 0; i < embedded.All().size(); ++i) {
    const Combinator x = embedded.All()[i];
    const Combinator y = parsed->All()[i];
    ASSERT_EQ(x.name(), y.name());
    EXPECT_EQ(x.id(), y.id()) << x.name();
    EXPECT_EQ(x.resultType(), y.resultType()) << x.name();
    EXPECT_EQ(x.isFunction(), y.isFunction()) << x.name();
    EXPECT_EQ(x.typeId(), y.typeId()) << x.name();
    ASSERT_EQ(x.params().size(), y.params().size()) << x.name();
    for (size_t k = 0; k < x.params().size(); ++k) {
      const Param p = x.params()[k];
      const Param q = y.params()[k];
      std::string where = std::string(x.name()) + "." + std::string(q.name());
      EXPECT_EQ(p.name(), q.name()) << where;
      EXPECT_EQ(RefText(p.type()), RefText(q.type())) << where;
      EXPECT_EQ(p.flagsParam(), q.flagsParam()) << where;
      EXPECT_EQ(p.flagBit(), q.flagBit()) << where;
      EXPECT_EQ(p.isFlagsWord(), q.isFlagsWord()) << where;
      EXPECT_EQ(x.FindParam(p.name()).index(), p.index()) << where;
      EXPECT_EQ(a.FindNode(p.typeText()), a.params[static_cast<size_t>(p.index())].node) << where;
    }
    EXPECT_EQ(embedded.ByName(x.name()), x);
    if (x.id() != 0) {
      EXPECT_EQ(x.isFunction() ? embedded.FunctionById(x.id()) : embedded.ById(x.id()), x) << x.name();
    }
    if (!x.isFunction()) {
      const int32_t t = a.FindType(x.resultType());
      ASSERT_EQ(t, x.typeId()) << x.name();
      const detail::TypeRecord& type = a.types[static_cast<size_t>(t)];
      EXPECT_EQ(a.S(type.name), x.resultType());
      auto members = a.typeConstructors.subspan(type.first, type.count);
      EXPECT_NE(std::find(members.begin(), members.end(), x.index()), members.end()) << x.name();
    }
  }
  for (size_t i = 0; i < a.nodes.size(); ++i)
    EXPECT_EQ(a.FindNode(a.S(a.nodes[i].text)), static_cast<int32_t>(i)) << a.S(a.nodes[i].text);
  EXPECT_FALSE(embedded.ById(0x12345678));
  EXPECT_FALSE(embedded.ById(0));  // 0 marks the empty slots
  EXPECT_FALSE(embedded.FunctionById(0));
  EXPECT_FALSE(embedded.ByName("noSuchCombinator"));  // tl-names: skip
  EXPECT_EQ(a.FindNode("Vector<NoSuchType>"), -1);
}

// Every field type names something the codec can read: primitives, or a type with constructors,
// or an existing bare combinator.
TEST(TlSchema, EveryFieldTypeResolves) {
  using detail::Kind;
  const detail::Tables& tables = Schema::Get().tables();
  for (const Combinator c : Schema::Get().All()) {
    for (const Param p : c.params()) {
      int32_t node = tables.params[static_cast<size_t>(p.index())].node;
      ASSERT_GE(node, 0) << c.name() << "." << p.name();
      while (tables.nodes[static_cast<size_t>(node)].elem >= 0) node = tables.nodes[static_cast<size_t>(node)].elem;
      const detail::NodeRecord& t = tables.nodes[static_cast<size_t>(node)];
      std::string where = std::string(c.name()) + "." + std::string(p.name()) + ": " + std::string(tables.S(t.text));
      if (t.kind == Kind::kBoxed) {
        EXPECT_GE(t.typeId, 0) << where;
      }
      if (t.kind == Kind::kBare) {
        EXPECT_GE(t.bare, 0) << where;
      }
      if (p.flagsParam() >= 0) {
        EXPECT_TRUE(c.params()[static_cast<size_t>(p.flagsParam())].isFlagsWord()) << where;
      }
    }
  }
}

TEST(TlSchema, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a#1 = T", "api.tl:1: definition does not end with ';'"},
      {"// comment\na#zz = T;", "api.tl:2: bad combinator id in a"},
      {"a#123456789 = T;", "bad combinator name or id"},
      {"a#1 x = T;", "bad field \"x\" in a"},
      {"a#1 x:int;", "missing result type in a"},
      {"a#1 x:flags.0?int = T;", "condition on unknown flags word in a"},
      {"a#1 flags:# x:flags.32?int = T;", "flag bit above 31 in a"},
      {"a#1 = T;\nb#1 = T;", "duplicate id 00000001"},
      {"a#1 = T;\na#2 = T;", "duplicate name a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedSchema> s = Schema::Parse(c.text, "");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text.find(c.error), std::string::npos) << s.error().text;
  }
  Result<ParsedSchema> ok = Schema::Parse("int ? = Int;\n---functions---\nf#2 {X:Type} q:!X = X;", "---types---\nt#3 = T;");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->ByName("f").isFunction());  // tl-names: skip
  EXPECT_FALSE(ok->ByName("t").isFunction());  // tl-names: skip
  EXPECT_FALSE(ok->ByName("int"));  // tl-names: skip
}

}  // namespace
}  // namespace qp::tl
