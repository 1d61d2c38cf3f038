#pragma once
// The JSON values --json prints for `bench submit`, `bench cancel` and `bench nodes`, each
// one compact object or array without its line feed; and the printing of a result line.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/commands/bench/error.hpp"
#include "core/io/context.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace commands::bench {

struct SubmitLine {
  std::string node;
  std::string node_id;  // 64 hex digits
  msg::bench::JobId job_id;
  msg::bench::JobKey job_key;
  bool existing = false;
  msg::bench::JobState state = msg::bench::JobState::Queued;
  std::uint32_t position = 0;
};
std::string to_json(const SubmitLine& l);

struct CancelledLine {
  std::string node;
  std::string node_id;
  msg::bench::JobId job;
  msg::bench::JobState state = msg::bench::JobState::Queued;
};
std::string to_json(const CancelledLine& l);

// One node of `bench nodes`: its description, or what went wrong reaching it.
struct NodeEntry {
  std::string node;
  std::shared_ptr<const msg::bench_node::BenchNodeInfo> info;
  std::optional<ErrorObj> error;
};
// "[…]": node, ok, then info or error, each only when there is one.
base::Result<std::string, BenchError> to_json(const std::vector<NodeEntry>& entries);

// Prints `json` and a line feed in one write; a failed write is an "io" error.
base::Result<void, BenchError> print_line(io::context::HostContext& host, const std::string& json);

}  // namespace commands::bench
