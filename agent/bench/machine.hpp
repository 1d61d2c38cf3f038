#pragma once
// The job machine: one bench job from queued to done. It drives the ports in a fixed order
// (commit, worktree, build, gate checks, the child, collection), journals each step, saves
// the record at each change of state and ends with the job's outcome. It runs on a
// blocking thread; while it runs it is the only writer of the job's record.
//
// When the record or the journal cannot be written the machine does not finish the job:
// it returns the error and the record keeps its last saved state until the next start's
// recovery takes it up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/bench/job.hpp"
#include "agent/bench/journal.hpp"
#include "agent/bench/ports.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg/bench_event.hpp"

namespace bench::machine {

using job::JobRecord;
using msg::bench_event::Outcome;

struct JobContext {
  std::shared_ptr<ports::Ports> ports;
  job::JobStore store;
  journal::Journal journal;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment
  std::chrono::seconds stall{0};
  std::string hardware;
  bool allow_unpublished_shas = false;
  bool serve_reuse = false;
  fleet::NodeId node;
};

// The benchmark child's command line for a job whose engine program is `binary`;
// `self_pid` names this agent as the owner of a reused serving engine.
std::vector<std::string> child_argv(const std::filesystem::path& binary, const job::JobSpec& spec,
                                    const std::string& hardware, bool serve_reuse, std::uint32_t self_pid);

// Runs a queued job to its end. A cancel flag raised before the first step ends the job
// as cancelled without doing anything.
base::Result<Outcome> run(JobContext& cx, JobRecord record);

namespace resume {

// Watches again the child of a job left running by an earlier agent process, continuing
// its log after the lines that the journal already holds.
base::Result<Outcome> resume_running(JobContext& cx, JobRecord record);
// Ends a job that cannot go on with `Orphaned` { reason }.
base::Status orphan(JobContext& cx, JobRecord record, std::string reason);

// The byte offset in `log` just after the first `lines` complete lines (all of it when it
// has fewer); 0 when it cannot be read.
std::uint64_t offset_after_lines(const std::filesystem::path& log, std::uint64_t lines);
// How many lines of the child's output the journal holds already.
std::uint64_t journaled_run_lines(const std::vector<msg::bench_event::BenchEvent>& events);

}  // namespace resume

}  // namespace bench::machine
