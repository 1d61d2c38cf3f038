/*
 * Holds a parsed `peer` command line as plain values that can be compared. The register functions
 * run first, while the command tree is being declared; once a parse has finished, the from_matches
 * functions turn its matches into these records. Either a PeerCommand comes back or a ReadError
 * does.
 */
#pragma once
// Arguments of the `peer` subcommands.

#include <string>
#include <variant>
#include <vector>

#include "cli/args/parser.hpp"

namespace args {

struct PeerAddArgs {
  std::string target;  // host or host:port, tested by the handler
  // Text rather than a number, so a code such as 00421337 keeps its leading zeros.
  std::string code;
  bool operator==(const PeerAddArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<PeerAddArgs, ReadError> from_matches(const Matches& m);
};

// Names one paired machine: a fingerprint or a unique prefix of one.
struct PeerNodeArgs {
  std::string node;
  bool operator==(const PeerNodeArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<PeerNodeArgs, ReadError> from_matches(const Matches& m);
};

struct PeerCommand {
  struct List { bool operator==(const List&) const = default; };
  struct Add { PeerAddArgs args; bool operator==(const Add&) const = default; };
  struct Remove { PeerNodeArgs args; bool operator==(const Remove&) const = default; };
  struct GrantControl { PeerNodeArgs args; bool operator==(const GrantControl&) const = default; };
  struct RevokeControl { PeerNodeArgs args; bool operator==(const RevokeControl&) const = default; };
  struct GrantBench { PeerNodeArgs args; bool operator==(const GrantBench&) const = default; };
  struct RevokeBench { PeerNodeArgs args; bool operator==(const RevokeBench&) const = default; };
  // Five alternatives carry the same PeerNodeArgs, so only the alternative held tells them apart:
  // Remove and GrantBench for node "ab" compare unequal.
  std::variant<List, Add, Remove, GrantControl, RevokeControl, GrantBench, RevokeBench> value;
  bool operator==(const PeerCommand&) const = default;

  static void register_subcommands(Command& peer);
  static base::Result<PeerCommand, ReadError> from_matches(const Matches& m);
  // Its commands, one row each.
  static const std::vector<CommandRow<PeerCommand>>& rows();
};

}  // namespace args
