/*
 * Holds the parsed options of the `agent` subcommands as plain records that compare field by
 * field. A record's static register_args takes the Command on which its options are declared, and
 * its from_matches builds the record from the parsed Matches or gives a ReadError. AgentCommand
 * joins the two steps for the whole set: subcommands are declared before parsing, and afterwards
 * one alternative of its variant carries the chosen record.
 */
#pragma once
// Arguments of the `agent` subcommands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/parser.hpp"
#include "core/ports.hpp"

namespace args {

struct AgentRunArgs {
  std::uint16_t port = ports::kBrowser;
  // The two ports have separate defaults; AgentPairArgs starts from this one, the status and
  // install records from ports::kBrowser.
  std::uint16_t peer_port = ports::kPeer;
  bool dev_origins = false;
  bool client = false;
  bool no_discovery = false;
  bool no_browser = false;
  // An unset optional means that no path was given, which stays distinct from an empty path.
  std::optional<std::filesystem::path> log_file;
  bool operator==(const AgentRunArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<AgentRunArgs, ReadError> from_matches(const Matches& m);
};

struct AgentTokenArgs {
  bool rotate = false;
  bool operator==(const AgentTokenArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<AgentTokenArgs, ReadError> from_matches(const Matches& m);
};

struct AgentStatusArgs {
  std::uint16_t port = ports::kBrowser;
  bool operator==(const AgentStatusArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<AgentStatusArgs, ReadError> from_matches(const Matches& m);
};

// `port` is the peer-channel port although the option is spelled `--port`.
struct AgentPairArgs {
  std::uint16_t port = ports::kPeer;
  bool operator==(const AgentPairArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<AgentPairArgs, ReadError> from_matches(const Matches& m);
};

struct AgentInstallArgs {
  std::uint16_t port = ports::kBrowser;
  bool client = false;
  bool no_discovery = false;
  bool no_browser = false;
  std::optional<std::string> join;  // "<code>@<host>", read by the install handler
  bool grant_control = false;
  bool grant_bench = false;
  bool operator==(const AgentInstallArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<AgentInstallArgs, ReadError> from_matches(const Matches& m);
};

struct AgentCommand {
  struct Run { AgentRunArgs args; bool operator==(const Run&) const = default; };
  struct Token { AgentTokenArgs args; bool operator==(const Token&) const = default; };
  struct Status { AgentStatusArgs args; bool operator==(const Status&) const = default; };
  struct Pair { AgentPairArgs args; bool operator==(const Pair&) const = default; };
  struct Install { AgentInstallArgs args; bool operator==(const Install&) const = default; };
  // Carries no options, but needs a type of its own so that the variant can tell it from the
  // others.
  struct Uninstall { bool operator==(const Uninstall&) const = default; };
  // A default-built AgentCommand holds Run, the first alternative, so reordering this list changes
  // that.
  std::variant<Run, Token, Status, Pair, Install, Uninstall> value;
  bool operator==(const AgentCommand&) const = default;

  static void register_subcommands(Command& agent);
  static base::Result<AgentCommand, ReadError> from_matches(const Matches& m);
};

}  // namespace args
