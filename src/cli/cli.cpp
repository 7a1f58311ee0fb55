/*
 * Parses a command line against a tree of commands and runs the action of the innermost command
 * reached. Run keeps a chain of levels from the root down, each with its command's flag values and
 * positional arguments; ParseLevel fills the last level until it meets a sub-command name, for
 * which Run appends a level. Environment values then fill the gaps before the exclusion and
 * required checks, because a flag set that way counts in both. The action reads the chain through
 * Context, which points at Run's local vector and must not outlive the call.
 */
#include "cli/cli.h"

#include <cstdlib>

#include "log/quote.h"
#include "os/system.h"

namespace qp::cli {
namespace {

using Level = Context::Level;
using Value = Context::Value;

// Names a flag and its value by one shared index, since values[i] belongs to command->flags[i].
// The level pointer leads into the chain and would dangle if the vector reallocated, so a FlagRef
// is used within a single step of ParseLevel and then dropped.
struct FlagRef {
  Level* level;
  size_t index;
  const Flag& flag() const { return level->command->flags[index]; }
  Value& value() const { return level->values[index]; }
};

bool HasName(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// A flag of the innermost command, or an inherited flag of one of its ancestors.
std::optional<FlagRef> LookUp(std::vector<Level>& chain, std::string_view name) {
  // Going from the innermost level outwards lets a command's own flag hide an inherited one of the
  // same name. The condition tests before it decrements, so the unsigned index can reach 0 without
  // wrapping inside the loop.
  for (size_t i = chain.size(); i-- > 0;) {
    const std::vector<Flag>& flags = chain[i].command->flags;
    for (size_t f = 0; f < flags.size(); ++f) {
      if ((i + 1 == chain.size() || flags[f].inherited) && HasName(flags[f].names, name)) {
        return FlagRef{&chain[i], f};
      }
    }
  }
  return std::nullopt;
}

// The result points into the command tree, so the tree has to stay unchanged while a chain refers
// to it. If two sub-commands share a name, the first declared wins.
const Command* FindSubCommand(const Command& command, std::string_view name) {
  for (const Command& sub : command.commands) {
    if (sub.name == name || HasName(sub.aliases, name)) return &sub;
  }
  return nullptr;
}

std::string TypeName(FlagType type) {
  switch (type) {
    case FlagType::kInt64: return "int64";
    case FlagType::kString: return "string";
    case FlagType::kBool: return "bool";
  }
  return "string";
}

// Booleans share `number` with integers, as 0 or 1, which is why Context::Bool can go through Int.
// When parsing fails, the value keeps its earlier content and `set` is left as it was.
Status SetValue(const Flag& flag, Value& value, std::string_view text) {
  switch (flag.type) {
    case FlagType::kString:
      value.text = text;
      break;
    case FlagType::kInt64: {
      Result<int64_t> n = ParseBasePrefixedInt64(text);
      QP_TRY(n);
      value.number = *n;
      break;
    }
    case FlagType::kBool: {
      Result<bool> b = ParseBool(text);
      QP_TRY(b);
      value.number = *b;
      break;
    }
  }
  value.set = true;
  return {};
}

// Reads the arguments of the innermost command of `chain` from `*pos` on, up to the name of
// one of its sub-commands (returned, with *pos just past it) or the end. Errors are usage
// errors.
Result<const Command*> ParseLevel(std::vector<Level>& chain, const std::vector<std::string>& args,
                                  size_t* pos) {
  // Turned on by "--". From then on no sub-command is looked up either, so this call runs to the
  // end of the arguments.
  bool onlyPositional = false;
  while (*pos < args.size()) {
    const std::string& arg = args[(*pos)++];
    Level& level = chain.back();
    // A single "-" and an empty word are too short to be flags and count as positional.
    if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
      if (!onlyPositional) {
        // Earlier positional words don't prevent this: "x sub" still enters sub, and x stays in
        // the outer level's args.
        if (const Command* sub = FindSubCommand(*level.command, arg)) return sub;
      }
      level.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    std::string_view name(arg);
    // Strips two dashes from "--id" and one from "-id". A third dash, as in "---x", is left over
    // and refused by the next check.
    name.remove_prefix(name.size() > 2 && name[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error(ErrorKind::kUsage, "bad flag syntax: " + arg);
    std::optional<std::string_view> inlineValue;
    // The split is at the first "=", so "--name=a=b" gives name the value "a=b". An empty inline
    // value still counts as a value: "--dry=" is parsed and refused, while "--dry" means true.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::optional<FlagRef> ref = LookUp(chain, name);
    if (!ref) return Error(ErrorKind::kUsage, "flag provided but not defined: -" + std::string(name));
    const Flag& flag = ref->flag();
    std::string_view text;
    if (inlineValue) {
      text = *inlineValue;
    } else if (flag.type == FlagType::kBool) {
      // A boolean doesn't take the next word: "--dry false" sets dry to true and leaves "false" to
      // be read as a positional argument or sub-command name.
      text = "true";
    } else if (*pos < args.size()) {
      // The next word is taken as it stands, even with a leading dash, so "--phone -123" works,
      // and "--phone --new" would make "--new" the phone.
      text = args[(*pos)++];
    } else {
      return Error(ErrorKind::kUsage, "flag needs an argument: " + arg);
    }
    // A repeated flag overwrites its earlier value: "--id 1 --id 2" ends with 2.
    if (Status st = SetValue(flag, ref->value(), text); !st) {
      return Error(ErrorKind::kUsage, "invalid value " + log::Quoted(text) + " for flag -" + std::string(name) + ": " +
                   st.error().text);
    }
    // Keeps ApplyEnvironment from replacing this value later.
    ref->value().fromCommandLine = true;
  }
  // Null tells Run that the words are used up. The cast gives it the pointer type that the Result
  // holds.
  return static_cast<const Command*>(nullptr);
}

// Fills the flags that the command line left unset from their environment variables. A
// variable that is present counts, even when empty (the zero value).
Status ApplyEnvironment(std::vector<Level>& chain, const Io& io) {
  // Outer levels are filled too, even for flags that are not inherited, so a malformed variable of
  // the root ends the run of a sub-command as well.
  for (Level& level : chain) {
    for (size_t f = 0; f < level.values.size(); ++f) {
      const Flag& flag = level.command->flags[f];
      Value& value = level.values[f];
      // A variable that loses to the command line isn't even parsed: with "--id 9", an unreadable
      // T_ID does no harm.
      if (flag.env.empty() || value.fromCommandLine) continue;
      std::optional<std::string> text = io.env(flag.env);
      if (!text) continue;
      if (text->empty()) {
        // Clears the default text as well, so an empty T_PATH gives "" and not "/home/u/p".
        // SetValue is bypassed because it would refuse an empty boolean or integer.
        value = Value{};
        value.set = true;
        continue;
      }
      if (Status st = SetValue(flag, value, *text); !st) {
        return Error(ErrorKind::kUsage, "could not parse " + log::Quoted(*text) + " as " + TypeName(flag.type) +
                     " value from environment variable " + log::Quoted(flag.env) + " for flag " +
                     flag.names[0] + ": " + st.error().text);
      }
    }
  }
  return {};
}

// Whether the flag named `name` of the level was given: a boolean as true, any other flag set.
bool Given(const Level& level, std::string_view name) {
  for (size_t f = 0; f < level.values.size(); ++f) {
    const Flag& flag = level.command->flags[f];
    // Compares the first name alone, so `excludes` and `unlessGiven` must hold long names, not
    // aliases. An unknown name reads as not given.
    if (flag.names[0] != name) continue;
    const Value& value = level.values[f];
    // This is where "--qr=false" counts as set but not as given.
    return value.set && (flag.type != FlagType::kBool || value.number != 0);
  }
  return false;
}

// Flags of the innermost command that were given together although they exclude each other.
Status CheckExclusive(const std::vector<Level>& chain) {
  const Level& level = chain.back();
  for (const Flag& flag : level.command->flags) {
    // It is enough for one flag of a pair to name the other. If both do, the flag declared first
    // leads the message.
    if (!Given(level, flag.names[0])) continue;
    for (const std::string& other : flag.excludes) {
      if (Given(level, other)) {
        return Error(ErrorKind::kUsage, "flags " + log::Quoted(flag.names[0]) + " and " +
                                            log::Quoted(other) + " cannot be used together");
      }
    }
  }
  return {};
}

// Required flags of the innermost command, then the inherited ones of its ancestors.
Status CheckRequired(const std::vector<Level>& chain) {
  std::vector<std::string> missing;
  // Starting from the innermost level puts the sub-command's own flags first in the message, as in
  // "phone, id, name".
  for (size_t i = chain.size(); i-- > 0;) {
    const Level& level = chain[i];
    for (size_t f = 0; f < level.values.size(); ++f) {
      const Flag& flag = level.command->flags[f];
      bool applies = i + 1 == chain.size() || flag.inherited;
      bool excused = !flag.unlessGiven.empty() && Given(level, flag.unlessGiven);
      // What counts is that a source set the flag, not what it holds: `--name ""` satisfies a
      // required name.
      if (applies && flag.required && !level.values[f].set && !excused) {
        missing.push_back(flag.names[0]);
      }
    }
  }
  if (missing.empty()) return {};
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  return Error(ErrorKind::kUsage, std::string(missing.size() == 1 ? "Required flag " : "Required flags ") +
               log::Quoted(names) + " not set");
}

std::vector<const Command*> PathOf(const std::vector<Level>& chain) {
  std::vector<const Command*> path;
  for (const Level& level : chain) path.push_back(level.command);
  return path;
}

// Adds one Value per flag in declaration order, the pairing that FlagRef and Context::Find depend
// on. A default fills the text but leaves `set` false, so a required flag with a default is still
// reported as missing.
Level NewLevel(const Command& command) {
  Level level{&command, {}, {}};
  for (const Flag& flag : command.flags) {
    Value value;
    if (flag.type == FlagType::kString) value.text = flag.defaultText;
    level.values.push_back(std::move(value));
  }
  return level;
}

// The help command: the help of the command it belongs to, or of the sub-command named.
Result<int> RunHelp(const std::vector<Level>& chain, const Io& io) {
  std::vector<const Command*> path = PathOf(chain);
  // The help command itself is the last level; without it the path ends at the command it belongs
  // to. This needs a help command that is not the root.
  path.pop_back();
  const std::vector<std::string>& args = chain.back().args;
  if (!args.empty()) {
    // Looks one level down and uses the first word alone; further words are ignored.
    const Command* topic = FindSubCommand(*path.back(), args[0]);
    if (topic == nullptr) {
      io.err("No help topic for '" + args[0] + "'\n");
      return 3;
    }
    path.push_back(topic);
  }
  io.out(FullHelp(path));
  return 0;
}

// A write may take part of the text, so the loop goes on with the rest: if 4 of 10 bytes are
// written, 6 remain. A result of zero or less ends it silently, since the callers expect no
// status.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    std::ptrdiff_t n = os::Write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Run looks this flag up by its long name, "help", as it does "version" below; a different first
// name would leave the flag without effect.
Flag HelpFlag() {
  Flag flag;
  flag.names = {"help", "h"};
  flag.type = FlagType::kBool;
  flag.usage = "show help";
  return flag;
}

Flag VersionFlag() {
  Flag flag;
  flag.names = {"version", "v"};
  flag.type = FlagType::kBool;
  flag.usage = "print the version";
  return flag;
}

// `action` stays empty because Run tests isHelp first and calls RunHelp, which needs the whole
// chain and the Io.
Command HelpCommand() {
  Command command;
  command.name = "help";
  command.aliases = {"h"};
  command.usage = "Shows a list of commands or help for one command";
  command.argsUsage = "[command]";
  command.flags = {HelpFlag()};
  command.isHelp = true;
  return command;
}

Io SystemIo() {
  return Io{
      [](std::string_view text) { WriteFd(os::kStdout, text); },
      [](std::string_view text) { WriteFd(os::kStderr, text); },
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = getenv(name.c_str());
        // Unset and empty must stay distinct, because ApplyEnvironment treats an empty variable as
        // set.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
  };
}

Ending Run(const Command& root, const std::vector<std::string>& args, const Io& io) {
  std::vector<Level> chain;
  // Room for the usual depth. A deeper chain still works, because no pointer to a level is kept
  // across push_back and Context holds the vector's address, not an element's.
  chain.reserve(4);
  chain.push_back(NewLevel(root));
  size_t pos = 0;
  while (true) {
    Result<const Command*> sub = ParseLevel(chain, args, &pos);
    if (!sub) {
      io.err("Incorrect Usage: " + sub.error().text + "\n\n");
      io.out(FullHelp(PathOf(chain)));
      return {std::move(sub).error()};
    }
    // Tested at each level before the next is entered, and before the environment and required
    // checks, so "-h sub --bogus" prints the root's help without reaching "--bogus".
    if (Context(&chain, chain.size() - 1).Bool("help")) {
      io.out(FullHelp(PathOf(chain)));
      return {0};
    }
    if (const Command& parsed = *chain.back().command;
        !parsed.version.empty() && Context(&chain, chain.size() - 1).Bool("version")) {
      io.out(parsed.name + " " + parsed.version + "\n");
      return {0};
    }
    if (*sub == nullptr) break;
    chain.push_back(NewLevel(**sub));
  }
  // Unlike the two checks below, this failure prints nothing here; its text reaches the caller in
  // the Ending.
  if (Status st = ApplyEnvironment(chain, io); !st) return {std::move(st).error()};
  if (Status st = CheckExclusive(chain); !st) {
    io.err("Incorrect Usage: " + st.error().text + "\n\n");
    io.out(FullHelp(PathOf(chain)));
    return {std::move(st).error()};
  }
  if (Status st = CheckRequired(chain); !st) {
    io.out(ShortHelp(PathOf(chain)));
    return {std::move(st).error()};
  }
  const Command& command = *chain.back().command;
  // Comes after the required check, so the command "help" fails while an inherited required flag
  // of the root is missing, although "--help" works.
  if (command.isHelp) return {RunHelp(chain, io)};
  if (!command.action) return {0};
  Status acted = command.action(Context(&chain, chain.size() - 1));
  if (acted) return {0};
  if (acted.error().Is(ErrorKind::kUsage)) return {std::move(acted).error()};
  return {std::move(acted).error(), command.failureMessage};
}

// Searches outwards as LookUp does, but by first name only and without regard to `inherited`: an
// action can read a root flag that is not accepted after its own name. Null for an unknown name
// lets the readers below fall back to empty, zero or false.
const Context::Value* Context::Find(std::string_view name) const {
  for (size_t i = index_ + 1; i-- > 0;) {
    const Level& level = (*chain_)[i];
    for (size_t f = 0; f < level.values.size(); ++f) {
      if (level.command->flags[f].names[0] == name) return &level.values[f];
    }
  }
  return nullptr;
}

// Holds text for string flags alone; an integer or boolean flag reads as an empty string here.
std::string Context::String(std::string_view name) const {
  const Value* value = Find(name);
  return value ? value->text : std::string();
}

int64_t Context::Int(std::string_view name) const {
  const Value* value = Find(name);
  return value ? value->number : 0;
}

bool Context::Bool(std::string_view name) const { return Int(name) != 0; }

bool Context::IsSet(std::string_view name) const {
  const Value* value = Find(name);
  return value && value->set;
}

bool Context::FromCommandLine(std::string_view name) const {
  const Value* value = Find(name);
  return value && value->fromCommandLine;
}

// The reference leads into Run's chain, so an action that needs the arguments later has to copy
// them.
const std::vector<std::string>& Context::Args() const { return (*chain_)[index_].args; }
const Command& Context::command() const { return *(*chain_)[index_].command; }

}  // namespace qp::cli
