#pragma once
// The whole command tree: its declaration and the root record a parse is read into.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/agent.hpp"
#include "cli/args/bench/command.hpp"
#include "cli/args/parser.hpp"
#include "cli/args/peer.hpp"
#include "cli/args/recipe.hpp"
#include "cli/args/registry.hpp"
#include "cli/args/run.hpp"
#include "core/version.hpp"

namespace args {

inline constexpr const char* kProgram = "corvanectl";

struct CliCommand {
  struct Recipe { RecipeCommand command; bool operator==(const Recipe&) const = default; };
  struct List { ListArgs args; bool operator==(const List&) const = default; };
  struct Show { ShowArgs args; bool operator==(const Show&) const = default; };
  struct Search { SearchArgs args; bool operator==(const Search&) const = default; };
  struct Run { RunArgs args; bool operator==(const Run&) const = default; };
  struct Stop { StopArgs args; bool operator==(const Stop&) const = default; };
  struct Logs { LogsArgs args; bool operator==(const Logs&) const = default; };
  struct Status { bool operator==(const Status&) const = default; };
  struct Registry { RegistryCommand command; bool operator==(const Registry&) const = default; };
  struct Agent { AgentCommand command; bool operator==(const Agent&) const = default; };
  struct Peer { PeerCommand command; bool operator==(const Peer&) const = default; };
  struct Doctor { bool operator==(const Doctor&) const = default; };
  struct Bench { bench::BenchCommand command; bool operator==(const Bench&) const = default; };
  std::variant<Recipe, List, Show, Search, Run, Stop, Logs, Status, Registry, Agent, Peer, Doctor, Bench> value;
  bool operator==(const CliCommand&) const = default;

  // Every command, one row each, in the order help lists them.
  static const std::vector<CommandRow<CliCommand>>& rows();
};

struct Cli {
  std::optional<std::filesystem::path> config_dir;
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// Declares the whole grammar. Cheap enough to build twice (the usage text of a
// reading failure is taken from a fresh tree).
std::unique_ptr<Tree> build_tree();
// The grammar pruned to the commands `words` name: what a parse of them can reach; with
// `hollow`, the commands left out are still listed by name and help line.
std::unique_ptr<Tree> build_tree(const std::vector<std::string>& words, bool hollow = false);

// A parse with the tree it was made on, which the matches refer to.
struct ParsedLine {
  std::unique_ptr<Tree> tree;
  std::variant<Matches, Exit> result;
};
// Parses the words after the program name. Every command line pays for declaring the
// grammar, so the words are parsed on the tree pruned to them; help is made again on that
// tree with the commands left out held hollow, and a refusal, which may name or suggest any
// command, on the whole tree.
ParsedLine parse_line(const std::vector<std::string>& words, const Style& out, const Style& err);

// Reads a finished parse of the root into the one root record.
base::Result<Cli, ReadError> read_cli(const Matches& root);

}  // namespace args
