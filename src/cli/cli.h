// A small command-line parser: a tree of commands, each with flags, an action and
// sub-commands; flags with one or two dashes, "=" values, environment variables as second
// sources, required flags, generated help screens and a help command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qp::cli {

enum class FlagType { kInt64, kString, kBool };

struct Flag {
  std::vector<std::string> names;  // the long name first, then aliases
  FlagType type = FlagType::kString;
  std::string usage;
  std::string env;           // environment variable read when the command line does not set it
  bool required = false;
  std::string defaultText;   // default of a text flag (integers default to 0, booleans to false)
  bool showDefault = false;  // show a non-empty default in help
  bool inherited = false;    // also accepted after a sub-command; listed there as global option
  // A required flag is not required when this flag of the same command is given (a boolean
  // given as true, any other flag set).
  std::string unlessGiven{};
  // Flags of the same command that must not be given together with this one: a usage error
  // ("flags "<this>" and "<other>" cannot be used together").
  std::vector<std::string> excludes{};
};

class Context;
using Action = std::function<Status(const Context&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string argsUsage;  // shown after the usage line, e.g. "[command]"
  std::vector<Flag> flags;
  std::vector<Command> commands;
  Action action;
  bool isHelp = false;  // the built-in help command (see HelpCommand)
  // Printed as "<name> <version>" by the version flag (see VersionFlag) of a command that has
  // one; like help, it skips the required flags.
  std::string version{};
  // What the program's fatal event says when the action fails with an error other than a usage
  // error (the error then goes in the event's error field). Empty, or for a usage error: the
  // error's text is the message, as for the parser's own errors.
  std::string failureMessage{};
};

// "--help, -h": every command has its own, declared last.
Flag HelpFlag();
// "--version, -v": for the root command, which then needs a `version`.
Flag VersionFlag();
// "help, h": prints the help of the command it belongs to, or of the sub-command named.
Command HelpCommand();

// What a parsed command offers its action.
class Context {
 public:
  // Flag values by long name, looked up in this command and then its ancestors. A flag that
  // no source set reads as its default.
  std::string String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // Whether the command line or the environment set the flag.
  bool IsSet(std::string_view name) const;
  // Whether the command line set the flag (rather than its environment variable).
  bool FromCommandLine(std::string_view name) const;
  // Positional arguments of this command.
  const std::vector<std::string>& Args() const;
  const Command& command() const;
  Context Root() const { return Context(chain_, 0); }

  struct Value {
    std::string text;
    int64_t number = 0;
    bool set = false;          // by the command line or the environment
    bool fromCommandLine = false;
  };
  struct Level {
    const Command* command = nullptr;
    std::vector<Value> values;  // one per flag of the command
    std::vector<std::string> args;
  };
  Context(const std::vector<Level>* chain, size_t index) : chain_(chain), index_(index) {}

 private:
  const Value* Find(std::string_view name) const;
  const std::vector<Level>* chain_;
  size_t index_;
};

// Where help and usage errors are written, and where environment variables come from.
struct Io {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<std::optional<std::string>(const std::string&)> env;
};
// Standard output, standard error and the process environment.
Io SystemIo();

// How a run of the command line ends.
struct Ending {
  // The exit status (0, or 3 when help is asked for a topic that does not exist) or the error
  // that ends the program: a usage error (after "Incorrect Usage: ..." and the help; also for
  // flags that exclude each other), a missing required flag (after the short help), a bad
  // environment value, or the action's error.
  Result<int> result;
  // The chosen command's failureMessage when the action's error is reported under it; else
  // empty.
  std::string failureMessage{};
};

// Parses `args` (without the program name) against the tree rooted at `root` and runs the
// chosen action.
Ending Run(const Command& root, const std::vector<std::string>& args, const Io& io);

// Help screens of the last command of `path` (the commands from the root down).
std::string FullHelp(const std::vector<const Command*>& path);
std::string ShortHelp(const std::vector<const Command*>& path);

// Value parsers; their errors read "parse error" or "value out of range".
// An integer whose base follows its prefix (0x, 0o or a leading 0, 0b, else decimal), with
// underscores allowed between digits.
Result<int64_t> ParseBasePrefixedInt64(std::string_view s);
Result<bool> ParseBool(std::string_view s);

}  // namespace qp::cli
