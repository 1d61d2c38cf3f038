#pragma once
// A thin layer over CLI11: commands and arguments are declared once with their
// help texts, value names and defaults; the layer keeps what CLI11 has no place
// for (long helps, value names, typed numbers, the subcommand rules) and reads a
// finished parse back by argument identifier.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace args {

enum class Kind {
  Text,  // any UTF-8 text
  Path,  // any text, taken as bytes
  U16,
  U32,
  U64,
  Flag,
};

// One argument as declared. A positional has no long name.
struct Arg {
  std::string id;
  std::string long_name;    // without the leading dashes; empty for a positional
  char short_name = 0;      // one letter, or 0
  std::string value_name;   // shown in usage; the upper-cased id when empty
  Kind kind = Kind::Text;
  std::string help;         // the help line
  std::string long_help;    // shown by --help in place of the help line, when set
  std::optional<std::string> default_text;
  bool required = false;
  bool list = false;        // repeatable option, or a positional taking several words
  bool non_empty = false;   // an empty value is refused
  std::vector<std::string> needs;  // ids of arguments this one requires
  bool global = false;
};

// Declaration shorthands following the tree's conventions: the long name is the id
// with '-' for '_', the value name the id in upper case.
Arg positional(std::string id, std::string help);
Arg option(std::string id, Kind kind, std::string help);
Arg flag(std::string id, std::string help);
// A long help: the help line and a full stop, then each further paragraph after an empty line.
std::string long_help(std::string_view help, std::initializer_list<std::string_view> paragraphs);

// What the layer keeps of one declared argument.
struct ArgInfo {
  Arg arg;
  CLI::Option* option = nullptr;
};

// What the layer keeps of one command.
struct CommandInfo {
  std::string help;
  std::string long_help;
  bool requires_subcommand = false;
  bool is_help_command = false;
  std::vector<std::string> groups;  // one per record, named after it
  std::vector<ArgInfo> args;        // declaration order
  // Set while parsing: nothing at all followed the command's name.
  bool nothing_after = false;
};

class Tree;

// One row of the command table (cli/args/table.hpp).
template <class Group>
struct CommandRow;

// A command being declared. In a tree pruned to a command line, a subcommand no word names
// is left out or hollow: what is declared on it, its own subcommands included, is dropped.
class Command {
 public:
  Command(Tree& tree, CLI::App& app) : tree_(&tree), app_(&app) {}
  explicit Command(Tree& tree) : tree_(&tree), app_(nullptr) {}

  // Adds a subcommand in declaration order (which is also the order help lists them).
  Command subcommand(const std::string& name, const std::string& help, const std::string& long_help = {},
                     bool requires_subcommand = false);
  // Declares an argument; arguments are listed in help in declaration order.
  Command& arg(Arg a);
  // Declares that argument `id` requires each of `others`, all declared before.
  Command& needs(std::string_view id, std::initializer_list<std::string_view> others);
  // Names the group of the record whose arguments follow; groups have no effect on parsing.
  Command& group(std::string name);

  // Whether this command is in the tree (false: inert, see above).
  bool declared() const { return app_ != nullptr; }
  CLI::App& app() { return *app_; }
  CommandInfo& info();

 private:
  Tree* tree_;
  CLI::App* app_;
};

// The whole declaration: the root command, every subcommand, and their infos.
class Tree {
 public:
  Tree(const std::string& name, const std::string& version, const std::string& help);
  // A tree pruned to `words`: it declares only the subcommands some word names, which is all
  // a parse of these words can choose. With `hollow`, the others stand in it by name and
  // help line, which is all the help of a declared command shows of them; refusals need the
  // whole tree (see parse_line).
  Tree(const std::string& name, const std::string& version, const std::string& help,
       const std::vector<std::string>& words, bool hollow = false);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Command root();
  CLI::App& app() { return *root_; }
  const CLI::App& app() const { return *root_; }
  const std::string& version() const { return version_; }

  CommandInfo& info(const CLI::App& app);
  const CommandInfo* find_info(const CLI::App& app) const;
  // The global arguments every command accepts; added to each command as it is made.
  const std::vector<Arg>& globals() const { return globals_; }
  void add_global(Arg a);
  // Whether a subcommand of this name is declared: always, unless the tree is pruned.
  bool declares(std::string_view name) const;
  bool pruned() const { return pruned_; }

 private:
  friend class Command;
  void start(const std::string& help);
  void adopt(CLI::App& app, const std::string& help, const std::string& long_help, bool requires_subcommand);
  // A subcommand of a pruned tree that no word names: listed in help, never parsed into.
  void adopt_hollow(CLI::App& app, const std::string& help, bool is_help_command);

  std::unique_ptr<CLI::App> root_;
  std::string version_;
  std::unordered_map<const CLI::App*, std::unique_ptr<CommandInfo>> infos_;
  std::vector<Arg> globals_;
  bool pruned_ = false;
  bool hollow_ = false;  // pruned: the subcommands left out are still listed
  std::vector<std::string> words_;  // pruned: the command line's words, sorted
};

// Why a finished parse could not be read into a record. These arise only when the
// parse result lacks what the declaration guarantees.
struct ReadError {
  enum class Kind { MissingSubcommand, InvalidSubcommand, MissingArgument };
  Kind kind;
  std::string message;

  static ReadError missing_subcommand();
  static ReadError invalid_subcommand(std::string_view name);
  static ReadError missing_argument(std::string_view id);
};
std::string to_string(const ReadError& e);

// A finished parse of one command, read back by argument identifier.
class Matches {
 public:
  Matches(const Tree& tree, const CLI::App& app) : tree_(&tree), app_(&app) {}

  const std::string& name() const;
  // The chosen subcommand with its own matches, if any.
  std::optional<std::pair<std::string, Matches>> subcommand() const;
  // The chosen subcommand of a command that cannot run without one.
  base::Result<std::pair<std::string, Matches>, ReadError> required_subcommand() const;

  base::Result<std::string, ReadError> text(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  std::vector<std::string> list(std::string_view id) const;
  base::Result<bool, ReadError> flag(std::string_view id) const;
  base::Result<std::uint16_t, ReadError> u16(std::string_view id) const;
  base::Result<std::uint32_t, ReadError> u32(std::string_view id) const;
  base::Result<std::uint64_t, ReadError> u64(std::string_view id) const;
  std::optional<std::uint16_t> optional_u16(std::string_view id) const;
  std::optional<std::uint32_t> optional_u32(std::string_view id) const;

 private:
  const ArgInfo* find(std::string_view id) const;
  // The given values, or the default text when none was given; nothing if neither.
  std::optional<std::string> single(std::string_view id) const;
  template <class T>
  base::Result<T, ReadError> number(std::string_view id) const;

  const Tree* tree_;
  const CLI::App* app_;
};

// How help and errors are laid out on one stream.
struct Style {
  bool colour = false;
  std::size_t width = 100;
};

// What the process does when parsing does not yield matches: print `text` on the
// stream named and end with `status` (0 for help and version, 2 for usage errors).
struct Exit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
  bool version = false;  // the version text, which no part of the tree below the root changes
};

// Parses the words after the program name. Help, version and refusals come back as
// an Exit; a command line that names a runnable command comes back as the root's matches.
std::variant<Matches, Exit> parse(Tree& tree, const std::vector<std::string>& words, const Style& out,
                                  const Style& err);

// Usage error text for a reading failure, laid out as the parser lays out its own.
std::string usage_error(const Tree& tree, const std::string& message, const Style& style);

// Strict decimal reading of an unsigned number no greater than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace args
