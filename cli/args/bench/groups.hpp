#pragma once
// The argument groups the `bench` subcommands are assembled from. Each declares its
// members on the command being built, in member order, and is read back by id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/parser.hpp"

namespace args::bench {

inline constexpr std::uint64_t kReconnectForSecs = 86400;  // a day: longer than any gate

// The node to talk to: the first positional word.
struct NodeArg {
  std::string node;
  bool operator==(const NodeArg&) const = default;

  static void register_args(Command& c);
  static base::Result<NodeArg, ReadError> from_matches(const Matches& m);
};

struct OutputArgs {
  bool json = false;
  bool operator==(const OutputArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<OutputArgs, ReadError> from_matches(const Matches& m);
};

// Declares the job id positional, which several subcommands take after the node.
void job_positional(Command& c, const std::string& help);

struct JobArgs {
  NodeArg node_arg;
  std::string job;
  OutputArgs output;
  bool operator==(const JobArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<JobArgs, ReadError> from_matches(const Matches& m);
};

struct JobSpecArgs {
  std::string sha;
  std::string gate;
  std::vector<std::string> params;  // "--param" texts, whole, in command-line order
  std::optional<std::string> checkpoint;
  std::optional<std::string> hardware;
  std::optional<std::uint32_t> max_run_s;
  std::optional<std::string> note;
  std::optional<std::string> job_key;
  bool operator==(const JobSpecArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<JobSpecArgs, ReadError> from_matches(const Matches& m);
};

struct ReconnectArgs {
  std::uint64_t reconnect_for = kReconnectForSecs;
  bool operator==(const ReconnectArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<ReconnectArgs, ReadError> from_matches(const Matches& m);
};

}  // namespace args::bench
