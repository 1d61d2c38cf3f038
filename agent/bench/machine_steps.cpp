/*
 * Does the bookkeeping of a job on the JobRecord and JobContext it shares with its caller, and
 * sees a started child through to an outcome. Steps change the record in memory first and then
 * write the journal, the store or both; a failed write is returned to the caller. While the child
 * runs, events reach the journal through a sink given to the wait port, and a failure there is
 * held back until the wait is over. Outcomes are reached through finish, which journals the end
 * before it saves the record as done.
 */
#include "agent/bench/machine_steps.hpp"

#include <fmt/format.h>

#include "agent/runtime/log.hpp"

namespace bench::machine {

using msg::bench::JobState;
using msg::bench_event::ArtifactKind;
using msg::bench_event::EventKind;

// The record changes before it is saved, so after a failed save r_ already shows the new state
// although the save did not succeed. Milliseconds are cut to whole seconds: 12999 gives 12.
base::Status Steps::save_state(JobState state) {
  r_.state = state;
  r_.updated_at_s = now_ms() / 1000;
  r_.seq_high = cx_.journal.seq_high();
  return cx_.store.save(r_);
}

base::Status Steps::emit(EventKind kind) {
  BASE_TRY(cx_.journal.append(std::move(kind), now_ms()));
  r_.seq_high = cx_.journal.seq_high();
  return {};
}

// The order matters: if the `done` event cannot be journaled, the function returns before the
// state becomes Done and before the save. The child's pid and start ticks are cleared first, so a
// finished record names no process.
base::Result<Outcome> Steps::finish(Outcome outcome) {
  r_.child_pid.reset();
  r_.child_start_ticks.reset();
  r_.outcome = outcome;
  BASE_TRY(emit(EventKind{EventKind::Done{outcome}}));
  r_.state = JobState::Done;
  r_.updated_at_s = now_ms() / 1000;
  r_.seq_high = cx_.journal.seq_high();
  BASE_TRY(cx_.store.save(r_));
  return outcome;
}

ports::OnEvent Steps::journal_sink(std::shared_ptr<std::optional<base::Error>> failed) {
  // Captures its own journal, ports and job id instead of `this`, and does not touch the record;
  // the watch takes the journal's mark once the wait is over.
  return [journal = cx_.journal, ports = cx_.ports, failed = std::move(failed), job = r_.id](EventKind kind) {
    auto appended = journal.append(std::move(kind), ports->now_ms());
    // After a first failure later events are still tried, but further failures are neither logged
    // nor allowed to replace the error that was kept.
    if (appended || *failed) return;
    runtime::sayf("bench: {}: cannot journal the run's events: {}", job.str(), appended.error().alternate());
    *failed = std::move(appended).error();
  };
}

// The stall limit comes from the node's context and the run limit from the job's own spec. The log
// path depends on the job's id alone, not on the worktree.
ports::ChildSpec Steps::child_spec(std::vector<std::string> argv, const std::filesystem::path& worktree) const {
  ports::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = worktree;
  spec.env = cx_.env;
  spec.log = cx_.store.child_log_path(r_.id);
  spec.stall = cx_.stall;
  spec.max_run = std::chrono::seconds(r_.spec.max_run_s);
  return spec;
}

// Does not go through finish: that would need the journal and the store, one of which has just
// failed. The job therefore gets no outcome here.
base::Result<Outcome> Steps::abandon(const ports::Spawned& child, base::Error error) {
  cx_.ports->kill(child);
  return base::fail(std::move(error));
}

base::Result<Outcome> Steps::watch_and_collect(const ports::Spawned& child, const ports::ChildSpec& spec,
                                               const std::filesystem::path& worktree, bool resumed) {
  auto fail = [&](JobState stage, std::string reason) {
    return finish(Outcome{Outcome::Failed{stage, std::move(reason)}});
  };
  auto unjournaled = std::make_shared<std::optional<base::Error>>();
  auto ended = cx_.ports->wait(child, spec, *cx_.cancel, journal_sink(unjournaled));
  // The sink has journaled events without updating the record, so the mark is brought up to date
  // before any of the endings below.
  r_.seq_high = cx_.journal.seq_high();
  if (!ended) return fail(JobState::Running, ended.error().alternate());
  if (auto* s = std::get_if<ports::WaitEnd::Stalled>(&ended->v))
    return finish(Outcome{Outcome::TimedOut{JobState::Running, s->after_s}});
  if (auto* t = std::get_if<ports::WaitEnd::TimedOut>(&ended->v))
    return finish(Outcome{Outcome::TimedOut{JobState::Running, t->after_s}});
  if (std::holds_alternative<ports::WaitEnd::Cancelled>(ended->v))
    return finish(Outcome{Outcome::Cancelled{cx_.node}});
  // The other endings have returned above; this get relies on Exited being the one that is left.
  auto exited = std::get<ports::WaitEnd::Exited>(std::move(ended->v));
  // Followers missed what the journal lost: the run is not reported as if they had not.
  if (*unjournaled)
    return fail(JobState::Running, fmt::format("cannot journal the run's events: {}", (*unjournaled)->alternate()));

  // Collecting.
  if (exited.verdict) BASE_TRY(emit(EventKind{EventKind::VerdictLine{*exited.verdict}}));
  BASE_TRY(save_state(JobState::Collecting));
  const std::string gate = r_.spec.gate.str();
  auto collected = cx_.ports->collect(worktree, gate, r_.records_before, cx_.store.artifacts_dir(r_.id));
  if (!collected) return fail(JobState::Collecting, collected.error().alternate());
  std::optional<std::string> record, signature;
  for (const auto& meta : *collected) {
    BASE_TRY(emit(EventKind{EventKind::Artifact{meta}}));
    // The first artifact of each kind wins: with two records the outcome carries the path of the
    // first, though both are journaled.
    if (meta.kind == ArtifactKind::Record && !record) record = meta.relative_path;
    if (meta.kind == ArtifactKind::Signature && !signature) signature = meta.relative_path;
  }
  // A nonzero exit is still a completed run: exit code 3 without a record gives Completed with 3
  // and no record path, while 0 without a record fails the job. A resumed job skips this check.
  if (!resumed && exited.exit_code == 0 && !record)
    return fail(JobState::Collecting, "the child exited 0 but wrote no gate record");
  return finish(Outcome{Outcome::Completed{exited.exit_code, std::move(exited.verdict), record, signature}});
}

}  // namespace bench::machine
