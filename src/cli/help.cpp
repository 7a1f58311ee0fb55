// Help screens: NAME, USAGE, COMMANDS, OPTIONS and GLOBAL OPTIONS sections, entries indented
// by three blanks, the right-hand cells of one section aligned two blanks past its longest
// left-hand cell.
#include <algorithm>
#include <utility>

#include "cli/cli.h"
#include "log/quote.h"

namespace qp::cli {
namespace {

constexpr std::string_view kIndent = "   ";

using Rows = std::vector<std::pair<std::string, std::string>>;

// The first pass finds the longest left cell, the second pads every cell to that width plus two
// blanks. With left cells of 8 and 1 bytes, the short one gets 8 - 1 + 2 = 9 blanks. As width is
// at least each left.size(), the unsigned subtraction cannot wrap.
void AppendTable(std::string& out, const Rows& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    out.append(kIndent).append(left).append(width - left.size() + 2, ' ').append(right).push_back('\n');
  }
}

// The separator goes in only once out holds text, so empty leading parts leave no trace: {"", "a"}
// gives "a".
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.append(separator);
    out.append(part);
  }
  return out;
}

// Each name repeats the type word, so an int64 flag named limit and n gives "--limit int, -n int"
// on the left. Types other than the two tested add no word.
std::pair<std::string, std::string> FlagRow(const Flag& flag) {
  std::vector<std::string> names;
  for (const std::string& name : flag.names) {
    std::string cell = (name.size() == 1 ? "-" : "--") + name;
    if (flag.type == FlagType::kInt64) cell += " int";
    if (flag.type == FlagType::kString) cell += " string";
    names.push_back(std::move(cell));
  }
  std::string right = flag.usage;
  if (flag.showDefault && !flag.defaultText.empty()) {
    right += " (default: " + log::Quoted(flag.defaultText) + ")";
  }
  if (!flag.env.empty()) right += " [$" + flag.env + "]";
  return {Join(names, ", "), right};
}

// An empty list writes nothing, so callers need no guard against a heading without rows. The
// leading line break makes the blank line between sections and relies on out already ending in
// one.
void AppendFlags(std::string& out, std::string_view heading, const std::vector<const Flag*>& flags) {
  if (flags.empty()) return;
  Rows rows;
  for (const Flag* flag : flags) rows.push_back(FlagRow(*flag));
  out.append("\n").append(heading).append(":\n");
  AppendTable(out, rows);
}

// Sub-commands worth listing: the help command alone is not.
std::vector<const Command*> ListedCommands(const Command& command) {
  // The pointers refer into command.commands, so they hold only while that command lives and its
  // list stays unchanged.
  std::vector<const Command*> listed;
  for (const Command& sub : command.commands) listed.push_back(&sub);
  if (listed.size() == 1 && listed[0]->isHelp) listed.clear();
  return listed;
}

// NAME, USAGE and COMMANDS, shared by both screens.
std::string Head(const std::vector<const Command*>& path) {
  // path runs from the root to the command being described and must not be empty.
  const Command& command = *path.back();
  std::vector<std::string> names;
  for (const Command* c : path) names.push_back(c->name);
  std::string fullName = Join(names, " ");
  std::vector<const Command*> listed = ListedCommands(command);

  std::string out = "NAME:\n";
  out.append(kIndent).append(fullName).append(" - ").append(command.usage).append("\n\nUSAGE:\n");
  out.append(kIndent).append(fullName);
  if (path.size() == 1) {
    if (!command.flags.empty()) out.append(" [global options]");
    if (!listed.empty()) out.append(" [command [command options]]");
  } else if (!command.flags.empty()) {
    out.append(" [command [command options]]");
  }
  if (!command.argsUsage.empty()) out.append(" ").append(command.argsUsage);
  out.push_back('\n');

  if (!listed.empty()) {
    Rows rows;
    for (const Command* sub : listed) {
      std::vector<std::string> subNames{sub->name};
      subNames.insert(subNames.end(), sub->aliases.begin(), sub->aliases.end());
      rows.emplace_back(Join(subNames, ", "), sub->usage);
    }
    out.append("\nCOMMANDS:\n");
    AppendTable(out, rows);
  }
  return out;
}

std::vector<const Flag*> OwnFlags(const Command& command) {
  std::vector<const Flag*> flags;
  for (const Flag& flag : command.flags) flags.push_back(&flag);
  return flags;
}

}  // namespace

std::string FullHelp(const std::vector<const Command*>& path) {
  std::string out = Head(path);
  if (path.size() == 1) {
    AppendFlags(out, "GLOBAL OPTIONS", OwnFlags(*path.back()));
    return out;
  }
  AppendFlags(out, "OPTIONS", OwnFlags(*path.back()));
  std::vector<const Flag*> inherited;
  // The command's own flags are already under OPTIONS, so the walk starts at its parent and ends
  // at the root. For a path of three, the test lowers i from 2 before use, visiting 1 and 0; this
  // form also lets an unsigned index stop after 0.
  for (size_t i = path.size() - 1; i-- > 0;) {
    for (const Flag& flag : path[i]->flags) {
      if (flag.inherited) inherited.push_back(&flag);
    }
  }
  AppendFlags(out, "GLOBAL OPTIONS", inherited);
  return out;
}

// Unlike FullHelp, leaves out inherited flags and keeps the OPTIONS heading even for the root.
std::string ShortHelp(const std::vector<const Command*>& path) {
  std::string out = Head(path);
  AppendFlags(out, "OPTIONS", OwnFlags(*path.back()));
  return out;
}

}  // namespace qp::cli
