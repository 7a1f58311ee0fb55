/*
 * Pins two text builders of the app, the session path made from a home directory and the JSON
 * configuration snippet, by comparing their results with literal strings, so that a change in
 * spacing, member order or escaping shows up here.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qp::app {
namespace {

// Cleaning works on the text of the path: repeated slashes collapse and "." and ".." are resolved,
// so "//home//./user/../other" becomes "/home/other". A ".." at the root is dropped, while a
// relative home stays relative and keeps its leading "..".
TEST(DefaultSessionPath, JoinsAndCleans) {
  struct Case {
    std::string home, want;
  } cases[] = {
      {"/home/user", "/home/user/.quillpost/session.json"},
      {"/home/user/", "/home/user/.quillpost/session.json"},
      {"//home//./user/../other", "/home/other/.quillpost/session.json"},
      {"/", "/.quillpost/session.json"},
      {"/..", "/.quillpost/session.json"},
      {"rel", "rel/.quillpost/session.json"},
      {"../up", "../up/.quillpost/session.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultSessionPath(c.home), c.want) << c.home;
}

TEST(ConfigSnippet, IndentedWithTabsAndEscaped) {
  EXPECT_EQ(EncodeConfigSnippet(12345, "0123abcd"),
            "{\n"
            "\t\"telegram\": {\n"
            "\t\t\"command\": \"quillpost\",\n"
            "\t\t\"env\": {\n"
            "\t\t\t\"TG_APP_ID\": \"12345\",\n"
            "\t\t\t\"TG_API_HASH\": \"0123abcd\"\n"
            "\t\t}\n"
            "\t}\n"
            "}");
  // Hash text is escaped like every JSON the program writes; the result stays valid JSON.
  std::string snippet = EncodeConfigSnippet(-7, "a<b>&\"\\\n\xff");
  EXPECT_NE(snippet.find(R"("TG_APP_ID": "-7",)"), std::string::npos);
  EXPECT_NE(snippet.find(R"("TG_API_HASH": "a\u003cb\u003e\u0026\"\\\n\ufffd")"), std::string::npos) << snippet;
  // Compared with a string: an id written as a bare number would fail here.
  EXPECT_EQ(nlohmann::json::parse(snippet)["telegram"]["env"]["TG_APP_ID"], "-7");
  // The one-line form of the debug log: the same members, no white space.
  EXPECT_EQ(EncodeConfigSnippet(12345, "0123abcd", "socks5://h:1", true),
            R"({"telegram":{"command":"quillpost","env":{"TG_APP_ID":"12345","TG_API_HASH":"0123abcd",)"
            R"("TG_PROXY":"socks5://h:1"}}})");
}

}  // namespace
}  // namespace qp::app
