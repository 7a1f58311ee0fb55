// Every TL name and field name that the program's code writes as a literal exists in the schema
// (the conventions are described in tl.h). A typo fails here instead of in a user's call.
#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tl/test_support.h"
#include "tl/tl.h"

namespace qp::tl {
namespace {

namespace fs = std::filesystem;

// The folders whose code deals with TL objects. The leaf libraries (cli, log, json, mcp) cannot
// use the codec, and their own accessors (e.g. flag lookups) would only add noise.
const char* const kScannedFolders[] = {"src/tl", "src/mtproto", "src/telegram", "src/tools", "sandbox"};

// Blanks comments and the contents of string literals, keeping offsets, so that brackets and
// semicolons can be counted.
std::string Mask(const std::string& s) {
  std::string m = s;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') m[i++] = ' ';
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? s.size() : end + 2;
      for (; i < end; ++i)
        if (m[i] != '\n') m[i] = ' ';
    } else if (s[i] == '"' || s[i] == '\'') {
      char q = s[i++];
      while (i < s.size() && s[i] != q && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < s.size()) m[i++] = ' ';
        m[i++] = ' ';
      }
      ++i;
    } else {
      ++i;
    }
  }
  return m;
}

struct Use {
  std::string file;
  int line;
  std::string what;  // "name", "field" or "field of <name>"
  std::string literal;
};

bool SkippedLine(const std::string& text, size_t pos) {
  size_t begin = text.rfind('\n', pos);
  size_t end = text.find('\n', pos);
  std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                 (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
  return line.find("tl-names: skip") != std::string::npos;
}

int LineOf(const std::string& text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

// Fields set in the chain that follows an Object("x") at `pos` in the masked text: calls of
// .Set("f", ...) at the chain's own bracket depth, up to the end of the expression.
std::vector<std::pair<size_t, std::string>> ChainedFields(const std::string& text, const std::string& masked, size_t pos) {
  std::vector<std::pair<size_t, std::string>> out;
  int depth = 0;
  for (size_t i = pos; i < masked.size(); ++i) {
    char c = masked[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) break;
    } else if (depth == 0 && (c == ';' || c == ',' || c == '?' ||
                              (c == ':' && masked[i + 1] != ':' && masked[i - 1] != ':'))) {
      break;  // the end of the expression, an argument or a branch
    } else if (depth == 0 && masked.compare(i, 6, ".Set(\"") == 0) {
      size_t start = i + 6;
      size_t end = text.find('"', start);
      if (end != std::string::npos) out.emplace_back(i, text.substr(start, end - start));
    }
  }
  return out;
}

// Call forms that carry a TL name or a field name as their literal argument.
struct Pattern {
  const char* prefix;  // up to the opening quote
  bool name;           // a combinator name (else a field name)
  const char* after;   // what must follow the closing quote
  bool wordStart;      // the prefix must not continue an identifier
};
const Pattern kPatterns[] = {
    {"Object(\"", true, ")", true},     {"ByName(\"", true, ")", true},
    {"Is(\"", true, ")", true},         {"Name() == \"", true, "", false},
    {"Name() != \"", true, "", false},  {".Set(\"", false, ",", false},
    {"->Set(\"", false, ",", false},
};
const char* const kAccessors[] = {"Int", "Long", "Double", "Bool", "Str", "Obj", "Vec", "Has", "Get"};

std::vector<Use> ScanFile(const fs::path& path) {
  std::string text = testing::ReadFile(path.string());
  std::string masked = Mask(text);
  std::vector<Use> uses;
  std::string file = path.string();
  auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto scan = [&](const std::string& prefix, bool name, const std::string& after, bool wordStart) {
    for (size_t pos = masked.find(prefix.substr(0, prefix.size() - 1)); pos != std::string::npos;
         pos = masked.find(prefix.substr(0, prefix.size() - 1), pos + 1)) {
      if (text.compare(pos, prefix.size(), prefix) != 0) continue;
      if (wordStart && pos > 0 && isIdent(text[pos - 1])) continue;
      size_t start = pos + prefix.size();
      size_t end = text.find('"', start);
      if (end == std::string::npos || text.compare(end + 1, after.size(), after) != 0) continue;
      std::string literal = text.substr(start, end - start);
      if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [&](char c) { return isIdent(c) || c == '.'; }))
        continue;
      if (SkippedLine(text, pos)) continue;
      uses.push_back({file, LineOf(text, pos), name ? "name" : "field", literal});
      if (!name || prefix != "Object(\"") continue;
      for (auto& [at, field] : ChainedFields(text, masked, end + 2))
        if (!SkippedLine(text, at)) uses.push_back({file, LineOf(text, at), "field of " + literal, field});
    }
  };
  for (const Pattern& p : kPatterns) scan(p.prefix, p.name, p.after, p.wordStart);
  for (const char* a : kAccessors) {
    scan(std::string(".") + a + "(\"", false, ")", false);
    scan(std::string("->") + a + "(\"", false, ")", false);
  }
  return uses;
}

TEST(TlNames, EveryLiteralNameExistsInTheSchema) {
  const Schema& schema = Schema::Get();
  std::set<std::string> allFields;
  for (const Combinator c : schema.All())
    for (const Param p : c.params()) allFields.emplace(p.name());

  fs::path root = fs::path(QP_DATA_DIR).parent_path();
  int scanned = 0;
  std::vector<std::string> problems;
  for (const char* folder : kScannedFolders) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++scanned;
      for (const Use& u : ScanFile(entry.path())) {
        bool ok;
        if (u.what == "name") {
          ok = static_cast<bool>(schema.ByName(u.literal));
        } else if (u.what == "field") {
          ok = allFields.count(u.literal) > 0;
        } else {
          const Combinator c = schema.ByName(u.what.substr(9));
          ok = !c || c.FindParam(u.literal);  // an unknown name is reported on its own
        }
        if (!ok) {
          problems.push_back(fs::relative(u.file, root).string() + ":" + std::to_string(u.line) + ": " + u.what + " \"" +
                             u.literal + "\" is not in the schema");
        }
      }
    }
  }
  EXPECT_GT(scanned, 0);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

// The scanner itself: what it finds in a small piece of code.
TEST(TlNames, ScannerFindsNamesFieldsAndChains) {
  qp::testing::TempDir dir("qp-tl-names");
  fs::path tmp = fs::path(dir.path()) / "scan_test.cpp";
  {
    std::ofstream out(tmp);
    out << "auto r = tl::Object(\"inputPeerUser\")\n"
           "    .Set(\"user_id\", Nested(tl::Object(\"inputUserSelf\"), x.Get(\"peer\")))\n"
           "    .Set(\"access_hash\", 1);\n"
           "// tl::Object(\"inComment\")\n"
           "if (o->Name() == \"user\" && o->Has(\"bot\")) Log(\"Object(\\\"inString\\\")\");\n"
           "flag.Str(\"key\", v);\n";
  }
  std::vector<std::string> found;
  for (const Use& u : ScanFile(tmp)) found.push_back(std::to_string(u.line) + " " + u.what + " " + u.literal);
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = {
      "1 name inputPeerUser",
      "2 field peer",
      "2 field user_id",
      "2 field of inputPeerUser user_id",
      "2 name inputUserSelf",
      "3 field access_hash",
      "3 field of inputPeerUser access_hash",
      "5 field bot",
      "5 name user",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
}

}  // namespace
}  // namespace qp::tl
