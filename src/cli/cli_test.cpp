/*
 * Runs the parser on small command trees and checks what the action saw, what was printed and
 * which error came back. RunTree does this for the shared tree, with strings and a map in place of
 * the output streams and the process environment, and gathers the results in an Outcome. Two tests
 * build trees of their own, for exclusion rules and failure messages that the shared tree lacks.
 * The help screens and the value parsers are also called directly.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qp::cli {
namespace {

// A tree shaped like the program's: a root with inherited, required and environment-backed
// flags, and one sub-command with its own.
Command Tree(std::string* ran) {
  // The values after the type are usage, env, required, defaultText, showDefault and inherited, in
  // the order of Flag's fields, so a field inserted among them would shift these initialisers.
  // Here id reads T_ID, is required and is inherited.
  Flag id{{"id"}, FlagType::kInt64, "An ID", "T_ID", true, "", false, true};
  Flag name{{"name"}, FlagType::kString, "A name", "T_NAME", true, "", false, true};
  Flag path{{"path"}, FlagType::kString, "A path", "T_PATH", false, "/home/u/p", true, true};
  // Not inherited, which is what makes "sub --dry" an error in UsageErrors.
  Flag dry{{"dry"}, FlagType::kBool, "Dry", "", false, "", false, false};
  // Has no variable, so the command line is its one source.
  Flag phone{{"phone", "p"}, FlagType::kString, "Phone", "", true, "", false, false};
  Flag fresh{{"new"}, FlagType::kBool, "New", "T_NEW", false, "", false, false};

  Command sub{"sub", {}, "Sub command", "", {phone, fresh, HelpFlag()}, {HelpCommand()}, nullptr};
  // The lambda writes through the caller's pointer when it runs, so a string that is still empty
  // afterwards shows that the action was not reached.
  sub.action = [ran](const Context& c) {
    Context root = c.Root();
    *ran = "sub phone=" + c.String("phone") + " new=" + std::to_string(c.Bool("new")) +
           " id=" + std::to_string(root.Int("id")) + " name=" + root.String("name") +
           " path=" + root.String("path");
    return Status::Ok();
  };
  // The braces copy `sub` into the root's list, so its action has to be assigned before this line;
  // a later change to `sub` would not reach the tree.
  Command root{"prog", {}, "Prog", "", {id, name, path, dry, HelpFlag()}, {sub, HelpCommand()}, nullptr};
  root.action = [ran](const Context& c) {
    *ran = "root id=" + std::to_string(c.Int("id")) + " name=" + c.String("name") +
           " path=" + c.String("path") + " dry=" + std::to_string(c.Bool("dry")) +
           " args=" + std::to_string(c.Args().size());
    return Status::Ok();
  };
  // The returned tree still holds the `ran` pointer, so the caller's string must outlive its use.
  return root;
}

// The starting values tell outcomes apart: status stays -1 unless the run succeeds, and kind stays
// kOther unless it fails.
struct Outcome {
  std::string ran, out, err, error;
  ErrorKind kind = ErrorKind::kOther;
  int status = -1;
};

Outcome RunTree(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  Outcome o;
  // `o` is declared first because the actions write into o.ran during the run.
  Command tree = Tree(&o.ran);
  Io io{[&](std::string_view s) { o.out.append(s); }, [&](std::string_view s) { o.err.append(s); },
        [&](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          // A missing name gives nullopt and a name mapped to "" gives an empty string, the
          // difference that the cases with empty variables depend on.
          if (it == env.end()) return std::nullopt;
          return it->second;
        }};
  // Keeps the result and drops the failureMessage, which ActionFailuresCarryTheCommandsMessage
  // covers.
  Result<int> r = Run(tree, args, io).result;
  if (r) {
    o.status = *r;
  } else {
    o.error = r.error().text;
    o.kind = r.error().kind;
  }
  return o;
}

// The id values also show the bases: "0x10" is 16 and "010" is octal, so 8. In the long mixed case
// the four positional arguments are "x", "-", "--dry" and "sub", because after "--" neither flags
// nor sub-commands are recognised.
TEST(CliParse, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string ran;
  } cases[] = {
      {{"--id", "5", "--name", "n"}, {}, "root id=5 name=n path=/home/u/p dry=0 args=0"},
      {{"-id=5", "-name=n", "-dry"}, {}, "root id=5 name=n path=/home/u/p dry=1 args=0"},
      {{"--id=0x10", "--name", "-x", "--dry=false"}, {}, "root id=16 name=-x path=/home/u/p dry=0 args=0"},
      {{"--id", "010", "--name", "", "--path", "q"}, {}, "root id=8 name= path=q dry=0 args=0"},
      {{"--id", "1", "--id", "2", "--name=a=b"}, {}, "root id=2 name=a=b path=/home/u/p dry=0 args=0"},
      // Positional arguments are set aside; flags may follow them; "--" ends flags.
      {{"x", "--id", "3", "-", "--name", "n", "--", "--dry", "sub"}, {},
       "root id=3 name=n path=/home/u/p dry=0 args=4"},
      // Environment as second source; present but empty counts and gives the zero value.
      {{}, {{"T_ID", "7"}, {"T_NAME", "e"}, {"T_PATH", ""}}, "root id=7 name=e path= dry=0 args=0"},
      {{}, {{"T_ID", ""}, {"T_NAME", ""}}, "root id=0 name= path=/home/u/p dry=0 args=0"},
      {{"--id", "9"}, {{"T_ID", "bad"}, {"T_NAME", "e"}}, "root id=9 name=e path=/home/u/p dry=0 args=0"},
      // The sub-command: its own flags, the root's inherited ones before or after its name.
      {{"--id", "1", "sub", "--name", "x", "--phone", "-123"}, {},
       "sub phone=-123 new=0 id=1 name=x path=/home/u/p"},
      {{"sub", "-p", "5", "--new"}, {{"T_ID", "1"}, {"T_NAME", "n"}},
       "sub phone=5 new=1 id=1 name=n path=/home/u/p"},
      {{"sub", "-p", "5"}, {{"T_ID", "1"}, {"T_NAME", "n"}, {"T_NEW", ""}},
       "sub phone=5 new=0 id=1 name=n path=/home/u/p"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTree(c.args, c.env);
    EXPECT_EQ(o.error, "") << c.args.size();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.ran, c.ran);
    EXPECT_EQ(o.err, "");
  }
}

// The help that follows belongs to the command reached when the error arose, so a bad flag after
// "sub" shows the help of "prog sub". An undefined flag is reported with one dash however it was
// typed, while a missing argument quotes the word as typed, "--id". The long run of nines consists
// of valid digits, so its error is the range and not the syntax.
TEST(CliParse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string helpName;  // whose help follows on standard output
  } cases[] = {
      {{"--version"}, "flag provided but not defined: -version", "prog - Prog"},
      {{"--id"}, "flag needs an argument: --id", "prog - Prog"},
      {{"sub", "-p"}, "flag needs an argument: -p", "prog sub - Sub command"},
      {{"--id", "12a"}, R"(invalid value "12a" for flag -id: parse error)", "prog - Prog"},
      {{"-id=99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -id: value out of range)",
       "prog - Prog"},
      {{"--dry=maybe"}, R"(invalid value "maybe" for flag -dry: parse error)", "prog - Prog"},
      {{"--dry="}, R"(invalid value "" for flag -dry: parse error)", "prog - Prog"},
      // Only inherited flags of an ancestor are known after a sub-command.
      {{"sub", "--dry"}, "flag provided but not defined: -dry", "prog sub - Sub command"},
      {{"---x"}, "bad flag syntax: ---x", "prog - Prog"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTree(c.args);
    EXPECT_EQ(o.error, c.error);
    // The same text appears twice by design of Run: on the error stream with the prefix, and bare
    // in the returned error.
    EXPECT_EQ(o.err, "Incorrect Usage: " + c.error + "\n\n");
    EXPECT_EQ(o.kind, ErrorKind::kUsage) << c.error;
    EXPECT_NE(o.out.find("NAME:\n   " + c.helpName + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.ran, "");
  }
}

TEST(CliParse, EnvironmentAndRequiredErrors) {
  // The "help" row fails because the help command passes through the required check. In the "sub"
  // row phone comes first, as the innermost command's flags are listed before those of the root.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    bool shortHelp;
  } cases[] = {
      {{}, {{"T_ID", "x1"}, {"T_NAME", "n"}},
       R"(could not parse "x1" as int64 value from environment variable "T_ID" for flag id: parse error)", false},
      {{"sub", "-p", "1"}, {{"T_ID", "1"}, {"T_NAME", "n"}, {"T_NEW", "yes"}},
       R"(could not parse "yes" as bool value from environment variable "T_NEW" for flag new: parse error)", false},
      {{}, {}, R"(Required flags "id, name" not set)", true},
      {{"--name", "n"}, {}, R"(Required flag "id" not set)", true},
      {{"sub"}, {}, R"(Required flags "phone, id, name" not set)", true},
      {{"help"}, {}, R"(Required flags "id, name" not set)", true},
  };
  for (const Case& c : cases) {
    Outcome o = RunTree(c.args, c.env);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.kind, ErrorKind::kUsage) << c.error;
    // Both kinds of failure leave the error stream empty; the text travels in the returned error
    // alone.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.ran, "");
    // A missing flag prints the short help, which has no GLOBAL OPTIONS part even for "sub", where
    // inherited flags exist. A bad variable returns before help of either kind is written.
    if (c.shortHelp) {
      EXPECT_NE(o.out.find("USAGE:"), std::string::npos);
      EXPECT_EQ(o.out.find("GLOBAL OPTIONS"), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(CliParse, FlagsThatExcuseOrExcludeEachOther) {
  // auth --phone P | auth --qr: either one, not both.
  std::string ran;
  Flag phone{{"phone", "p"}, FlagType::kString, "Phone", "", true, "", false, false};
  // Both rules sit on phone: qr excuses it from being required and also excludes it. qr itself
  // needs no matching entry, since CheckExclusive finds the pair from one side.
  phone.unlessGiven = "qr";
  phone.excludes = {"qr"};
  Flag qr{{"qr"}, FlagType::kBool, "QR", "T_QR", false, "", false, false};
  Command auth{"auth", {}, "Auth", "", {phone, qr, HelpFlag()}, {}, nullptr};
  auth.action = [&ran](const Context& c) {
    ran = "phone=" + c.String("phone") + " qr=" + std::to_string(c.Bool("qr"));
    return Status::Ok();
  };
  Command root{"prog", {}, "Prog", "", {HelpFlag()}, {auth}, nullptr};
  // With "--qr=false" the flag is set but does not count as given, so it neither clashes with "-p
  // 1" nor excuses a missing phone. T_QR=true does clash with "-p 1", because the environment is
  // applied before the exclusion check.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string ran, error;
  } cases[] = {
      {{"auth", "--qr"}, {}, "phone= qr=1", ""},
      {{"auth", "-p", "1"}, {}, "phone=1 qr=0", ""},
      {{"auth", "--qr=false", "-p", "1"}, {}, "phone=1 qr=0", ""},
      {{"auth"}, {{"T_QR", "1"}}, "phone= qr=1", ""},
      {{"auth"}, {}, "", R"(Required flag "phone" not set)"},
      {{"auth", "--qr=false"}, {}, "", R"(Required flag "phone" not set)"},
      {{"auth", "--qr", "--phone", "1"}, {}, "", R"(flags "phone" and "qr" cannot be used together)"},
      {{"auth", "-p", "1"}, {{"T_QR", "true"}}, "", R"(flags "phone" and "qr" cannot be used together)"},
  };
  for (const Case& c : cases) {
    // One tree serves all the cases, so text left by the previous action would otherwise pass for
    // a result of this one.
    ran.clear();
    std::string out, err;
    Io io{[&](std::string_view t) { out.append(t); }, [&](std::string_view t) { err.append(t); },
          [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
          }};
    // Qualified because a test body is a member of a class derived from testing::Test, whose own
    // Run would be found first. RunTree is a free function and can do without.
    Result<int> r = cli::Run(root, c.args, io).result;
    EXPECT_EQ(ran, c.ran);
    if (c.error.empty()) {
      EXPECT_TRUE(r && *r == 0) << (r ? "" : r.error().text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::kUsage);
    // Searching backwards from position 0 makes rfind a prefix test. It picks out the exclusion
    // errors, which print the usage line and the full help; a missing flag's message begins with
    // "Required" and is not checked for output here.
    if (c.error.rfind("flags", 0) == 0) {
      EXPECT_EQ(err, "Incorrect Usage: " + c.error + "\n\n");
      EXPECT_EQ(out.rfind("NAME:\n   prog auth - Auth\n", 0), 0u) << out;
    }
  }
}

// An action's error is reported under its command's failureMessage, unless it is a usage error,
// which reads as the parser's own errors do.
TEST(CliRun, ActionFailuresCarryTheCommandsMessage) {
  // In the "--nope" row the parser fails first, so `acted` goes unused and no failure message is
  // attached. "job help missing" ends with status 3, which counts as a successful run with a
  // non-zero exit status. The last row fails in the root, which has no failureMessage, so that
  // field stays empty.
  struct Case {
    std::vector<std::string> args;
    Status acted;
    int status;  // when the run succeeds
    std::string error;  // "" when the run succeeds
    ErrorKind kind;
    std::string failureMessage;
  } cases[] = {
      {{"job"}, Status::Ok(), 0, "", ErrorKind::kOther, ""},
      {{"job"}, Error(ErrorKind::kTimeout, "no answer"), 0, "no answer", ErrorKind::kTimeout, "Job failed"},
      {{"job"}, Error(ErrorKind::kUsage, "bad value"), 0, "bad value", ErrorKind::kUsage, ""},
      {{"job", "--nope"}, Status::Ok(), 0, "flag provided but not defined: -nope", ErrorKind::kUsage, ""},
      {{"job", "help", "missing"}, Status::Ok(), 3, "", ErrorKind::kOther, ""},
      {{}, Error("root failed"), 0, "root failed", ErrorKind::kOther, ""},
  };
  for (const Case& c : cases) {
    Command job{"job", {}, "Job", "", {HelpFlag()}, {HelpCommand()}, nullptr};
    // Captures the current case by reference; the commands are rebuilt in each round, so the
    // lambda does not outlive its case.
    job.action = [&](const Context&) { return c.acted; };
    job.failureMessage = "Job failed";
    // `job` is copied here, so its action and failureMessage have to be complete by now.
    Command root{"prog", {}, "Prog", "", {HelpFlag()}, {job, HelpCommand()}, nullptr};
    root.action = [&](const Context&) { return c.acted; };
    Io io{[](std::string_view) {}, [](std::string_view) {},
          [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
    Ending ending = cli::Run(root, c.args, io);
    const std::string label = ::testing::PrintToString(c.args);
    // Stands before the branch on success, so that a successful run is held to an empty message
    // too.
    EXPECT_EQ(ending.failureMessage, c.failureMessage) << label;
    if (c.error.empty()) {
      ASSERT_TRUE(ending.result) << label << ": " << ending.result.error().text;
      EXPECT_EQ(*ending.result, c.status) << label;
      continue;
    }
    // ASSERT leaves the test at once, so error() below is not read from a result that holds a
    // value.
    ASSERT_FALSE(ending.result) << label;
    EXPECT_EQ(ending.result.error().text, c.error) << label;
    EXPECT_EQ(ending.result.error().kind, c.kind) << label;
  }
}

TEST(CliHelp, FlagAndCommand) {
  // The rows that use the help command need these to get past the required check; the rows with
  // the help flag do without them.
  const std::map<std::string, std::string> creds = {{"T_ID", "1"}, {"T_NAME", "n"}};
  // The row with T_ID "bad" passes because the flag ends the run before the environment is read,
  // and "--bogus" is not reached because "-h" is handled before the parser enters "sub".
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string helpName;
    int status;
    std::string err;
  } cases[] = {
      // The help flag needs no required flag and wins over the action.
      {{"--help"}, {}, "prog - Prog", 0, ""},
      {{"-h", "sub", "--bogus"}, {}, "prog - Prog", 0, ""},
      {{"sub", "-h"}, {{"T_ID", "bad"}}, "prog sub - Sub command", 0, ""},
      {{"help"}, creds, "prog - Prog", 0, ""},
      {{"h", "sub"}, creds, "prog sub - Sub command", 0, ""},
      {{"sub", "help"}, creds, "prog sub - Sub command", 0, ""},
      {{"help", "nope"}, creds, "", 3, "No help topic for 'nope'\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTree(c.args, c.env);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.ran, "");
    // An unknown topic writes to the error stream alone.
    if (c.helpName.empty()) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.out.rfind("NAME:\n   " + c.helpName + "\n", 0), 0u) << o.out;
    }
  }
}

TEST(CliHelp, ScreensOfSubCommand) {
  std::string ran;
  Command tree = Tree(&ran);
  // Tree puts sub first in the root's list. The pointer leads into `tree`, which must stay alive
  // and unchanged while it is used.
  const Command* sub = &tree.commands[0];
  // The root's inherited flags appear as global options, and "--dry" is absent because it is not
  // inherited. Descriptions line up within a section, two spaces after its longest entry, so the
  // two sections have different columns. The help command is sub's one sub-command, and no
  // COMMANDS part appears for it.
  EXPECT_EQ(FullHelp({&tree, sub}),
            "NAME:\n"
            "   prog sub - Sub command\n"
            "\n"
            "USAGE:\n"
            "   prog sub [command [command options]]\n"
            "\n"
            "OPTIONS:\n"
            "   --phone string, -p string  Phone\n"
            "   --new                      New [$T_NEW]\n"
            "   --help, -h                 show help\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --id int       An ID [$T_ID]\n"
            "   --name string  A name [$T_NAME]\n"
            "   --path string  A path (default: \"/home/u/p\") [$T_PATH]\n");
  // For the root itself the inherited flags are ordinary OPTIONS, next to "--dry". Just path shows
  // a default, as the one flag here with showDefault and a default text.
  EXPECT_EQ(ShortHelp({&tree}),
            "NAME:\n"
            "   prog - Prog\n"
            "\n"
            "USAGE:\n"
            "   prog [global options] [command [command options]]\n"
            "\n"
            "COMMANDS:\n"
            "   sub      Sub command\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "OPTIONS:\n"
            "   --id int       An ID [$T_ID]\n"
            "   --name string  A name [$T_NAME]\n"
            "   --path string  A path (default: \"/home/u/p\") [$T_PATH]\n"
            "   --dry          Dry\n"
            "   --help, -h     show help\n");
}

// "08" fails because a leading 0 selects octal, where 8 is no digit. An underscore may follow a
// prefix, as in "0x_1f" and "0_7", but may not come first, come last or be doubled. The smallest
// int64 has a magnitude one above the largest, so the parser must not reject it as an overflowing
// positive number before applying the sign.
TEST(CliValues, Integers) {
  struct Case {
    std::string in;
    int64_t want;
    std::string error;
  } cases[] = {
      {"0", 0, ""},           {"12345", 12345, ""},   {"-12", -12, ""},       {"+7", 7, ""},
      {"0x1F", 31, ""},       {"0X1f", 31, ""},       {"010", 8, ""},         {"0o17", 15, ""},
      {"0b101", 5, ""},       {"1_000", 1000, ""},    {"0x_1f", 31, ""},      {"0_7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},         {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"", 0, "parse error"},   {"-", 0, "parse error"},    {"08", 0, "parse error"},
      {"0x", 0, "parse error"}, {"_1", 0, "parse error"},   {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"}, {" 1", 0, "parse error"}, {"1.5", 0, "parse error"},
      {"0b2", 0, "parse error"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseBasePrefixedInt64(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, c.error) << c.in;
    }
  }
}

// Letter case is limited to the listed forms, so "tRUE" is refused. So is "2", although
// Context::Bool reads a non-zero number as true: SetValue stores 0 or 1 from this parser.
TEST(CliValues, Booleans) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (std::string bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qp::cli
