#include "app/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qp::app {
namespace {

const char kRootHelp[] =
    "NAME:\n"
    "   quillpost - Quillpost server\n"
    "\n"
    "USAGE:\n"
    "   quillpost [global options] [command [command options]]\n"
    "\n"
    "COMMANDS:\n"
    "   auth     Authenticate with Telegram\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --app-id int       Telegram App ID [$TG_APP_ID]\n"
    "   --api-hash string  Telegram API Hash [$TG_API_HASH]\n"
    "   --session string   Path to session file (default: \"/home/user/.quillpost/session.json\") [$TG_SESSION_PATH]\n"
    "   --dry              Test configuration\n"
    "   --help, -h         show help\n";

const char kAuthHelp[] =
    "NAME:\n"
    "   quillpost auth - Authenticate with Telegram\n"
    "\n"
    "USAGE:\n"
    "   quillpost auth [command [command options]]\n"
    "\n"
    "OPTIONS:\n"
    "   --phone string, -p string  Phone number to authenticate with\n"
    "   --password string          Password for 2FA if exists\n"
    "   --new                      Remove old session and create new one\n"
    "   --help, -h                 show help\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --app-id int       Telegram App ID [$TG_APP_ID]\n"
    "   --api-hash string  Telegram API Hash [$TG_API_HASH]\n"
    "   --session string   Path to session file (default: \"/home/user/.quillpost/session.json\") [$TG_SESSION_PATH]\n";

TEST(CommandTree, HelpScreens) {
  const cli::Command root = CommandTree("/home/user/.quillpost/session.json");
  const cli::Command* auth = &root.commands[0];
  EXPECT_EQ(cli::FullHelp({&root}), kRootHelp);
  EXPECT_EQ(cli::FullHelp({&root, auth}), kAuthHelp);
  // The short form before a missing-flag error: own flags under OPTIONS, nothing global.
  EXPECT_EQ(cli::ShortHelp({&root, auth}), std::string(kAuthHelp, std::string_view(kAuthHelp).find("\nGLOBAL")));
}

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
  EXPECT_EQ(nlohmann::json::parse(snippet)["telegram"]["env"]["TG_APP_ID"], "-7");
}

}  // namespace
}  // namespace qp::app
