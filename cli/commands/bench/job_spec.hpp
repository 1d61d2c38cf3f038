#pragma once
// The job options of `bench submit` and `bench run` turned into the `submit` request, with
// the idempotency key derived from what the job is when the user gives none.

#include <map>
#include <string>

#include "base/result.hpp"
#include "cli/args/bench/groups.hpp"
#include "cli/commands/bench/error.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace commands::bench {

// "cli-{first 12 of sha}-{first 38 of gate}-{first 8 hex of SHA-256 over "k=v\n" per
// parameter in key order}": repeating a command finds the job it queued the first time.
// At most 64 characters, always a valid job key.
std::string derived_job_key(const msg::bench::Sha& sha, const msg::bench::GateId& gate,
                            const std::map<std::string, std::string>& params);

// Checks --sha, --gate, every --param and --job-key, in that order, and builds the request;
// the first problem is a "bad_args" error.
base::Result<msg::bench::BenchReq::Submit, BenchError> submit_request(const args::bench::JobSpecArgs& spec);

}  // namespace commands::bench
