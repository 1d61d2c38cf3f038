#pragma once
// Submitting one job: the options checked, the node resolved, the `submit` request sent,
// and the node's acceptance with who gave it and where.

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "cli/args/bench/groups.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/bench/session.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace commands::bench {

struct Submitted {
  address::Endpoint address;  // where the node answered: a follow and a fetch go there too
  fleet::NodeId node_ident;
  std::string node_id;  // the same id, 64 hex digits
  std::string node;     // as typed
  msg::bench::JobId job;
  bool existing = false;
  msg::bench::JobState state = msg::bench::JobState::Queued;
  std::uint32_t position = 0;
  msg::bench::JobKey job_key;
};

// The options are checked only now, with the session open, so that a bad option and a
// missing state directory are reported in the same order every time.
base::Result<Submitted, BenchError> submit(session::BenchSession& s, const address::NodeAddr& node,
                                           const args::bench::JobSpecArgs& spec);

}  // namespace commands::bench
