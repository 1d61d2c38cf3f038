/*
 * Declares one record for each shape of `bench` command line, built from the shared groups plus
 * the options of its own. BenchCommand::register_subcommands declares them all before the parse,
 * and BenchCommand::from_matches then fills exactly one and wraps it in the variant for the caller
 * to dispatch on. Records compare by value, down through their groups.
 */
#pragma once
// The `bench` subcommands and the command set that parsing yields.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/bench/groups.hpp"

namespace args::bench {

struct NodesArgs {
  std::vector<std::string> nodes;  // every word split at each ',', empty pieces kept
  OutputArgs output;
  bool operator==(const NodesArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<NodesArgs, ReadError> from_matches(const Matches& m);
};

struct SubmitArgs {
  NodeArg node_arg;
  JobSpecArgs spec;
  OutputArgs output;
  bool operator==(const SubmitArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<SubmitArgs, ReadError> from_matches(const Matches& m);
};

struct AttachArgs {
  NodeArg node_arg;
  std::string job;
  // Mirrors the default text that AttachArgs::register_args gives the option; 1 asks for the job
  // from its start.
  std::uint64_t from_seq = 1;
  ReconnectArgs reconnect;
  OutputArgs output;
  bool operator==(const AttachArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<AttachArgs, ReadError> from_matches(const Matches& m);
};

struct StatusArgs {
  NodeArg node_arg;
  // Unset asks for the list of jobs, set asks for that one job.
  std::optional<std::string> job;
  OutputArgs output;
  bool operator==(const StatusArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<StatusArgs, ReadError> from_matches(const Matches& m);
};

struct FetchArgs {
  NodeArg node_arg;
  std::string job;
  // Has no default: the option is required and its value may not be empty.
  std::filesystem::path out_dir;
  OutputArgs output;
  bool operator==(const FetchArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<FetchArgs, ReadError> from_matches(const Matches& m);
};

// The record of `bench run`; unrelated to the top-level `run`'s record.
struct RunArgs {
  // The fields combine those of submit, fetch and attach, apart from the job id and the starting
  // seq, which the command line of `run` does not take.
  NodeArg node_arg;
  JobSpecArgs spec;
  std::filesystem::path out_dir;
  ReconnectArgs reconnect;
  OutputArgs output;
  bool operator==(const RunArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<RunArgs, ReadError> from_matches(const Matches& m);
};

// Wraps each record in a struct of its own. Cancel and Artifacts both hold JobArgs, so a variant
// of bare records could not tell them apart by type.
struct BenchCommand {
  struct Nodes { NodesArgs args; bool operator==(const Nodes&) const = default; };
  struct Submit { SubmitArgs args; bool operator==(const Submit&) const = default; };
  struct Attach { AttachArgs args; bool operator==(const Attach&) const = default; };
  struct Status { StatusArgs args; bool operator==(const Status&) const = default; };
  struct Cancel { JobArgs args; bool operator==(const Cancel&) const = default; };
  struct Artifacts { JobArgs args; bool operator==(const Artifacts&) const = default; };
  struct Fetch { FetchArgs args; bool operator==(const Fetch&) const = default; };
  struct Run { RunArgs args; bool operator==(const Run&) const = default; };
  // A default-built value holds Nodes with an empty list, a state that from_matches refuses to
  // produce.
  std::variant<Nodes, Submit, Attach, Status, Cancel, Artifacts, Fetch, Run> value;
  bool operator==(const BenchCommand&) const = default;

  static void register_subcommands(Command& bench);
  static base::Result<BenchCommand, ReadError> from_matches(const Matches& m);
};

}  // namespace args::bench
