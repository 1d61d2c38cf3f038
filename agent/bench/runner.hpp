#pragma once
// The job runner: the agent's one task that turns queued bench jobs into runs. At start it
// takes up the jobs an earlier agent process left unfinished; then it takes the oldest
// queued job, waits while the node is busy, runs the job machine on a blocking thread,
// reports the outcome, prunes, and looks again. Nothing stops it: every failure is one
// console line ("bench: …") and the loop goes on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/bench/exclusive.hpp"
#include "agent/bench/host.hpp"
#include "agent/bench/ports.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"

namespace bench::runner {

struct RunnerDeps {
  runtime::SharedClock clock;
  runtime::BlockingPool* blocking = nullptr;  // never null
  std::shared_ptr<ports::Ports> ports;
  // Why the node cannot take a job now (empty: free), given the job to leave out.
  std::function<std::vector<exclusive::Busy>(const std::optional<std::string>& running)> busy;
  // The start time of a live process, to tell a job's child from a process reusing its pid.
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> start_ticks;
  // The engine children's whole environment, made afresh for each job.
  std::function<std::vector<std::pair<std::string, std::string>>()> child_env;
  std::chrono::seconds idle_poll{5};
  std::chrono::seconds busy_retry{30};
  // A journal that cannot be opened is not retried at once: the cause (a full disk, a
  // permission) rarely goes away within a pass, and retrying would spin.
  std::chrono::seconds journal_retry{5};
  // The runner's own steps on the pool: the job list, the claim, the journal, the busy
  // probes, retention.
  std::chrono::seconds step_limit{60};
  // A job (and the recovery, which follows jobs an earlier process left running) ends itself
  // by its own build, stall and run limits; this outer bound only frees the runner from a job
  // wedged past them all.
  std::chrono::hours job_limit{48};
};

// The task body; it does not end.
runtime::Task<> run(std::shared_ptr<host::BenchHost> host, RunnerDeps deps);

// Ends a job that an earlier agent process left mid-way with `Orphaned` { reason }.
base::Status orphan_job(host::BenchHost& host, const RunnerDeps& deps, job::JobRecord record, std::string reason);

// Takes up what an earlier agent process left: orphans jobs cut off mid-way, watches again
// the live children of running ones (in the calling thread, one after the other) and
// removes queued jobs whose creation a crash cut short. Stops at its first error.
void recover(host::BenchHost& host, const RunnerDeps& deps, std::uint64_t started_s);

}  // namespace bench::runner
