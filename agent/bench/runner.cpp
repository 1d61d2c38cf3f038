/*
 * Runs the node's bench jobs one after another from a coroutine that hands its blocking work to a
 * pool. Recovery of earlier jobs is awaited first. After that each pass lists the queue, asks
 * whether the node is busy, claims the front job, opens its journal, runs the machine and prunes.
 * Recovered and new jobs get their JobContext from the same helper, and the host's running mark
 * and cancel flag are cleared once either kind is over. A step that fails is logged, and the loop
 * goes back to a fresh list.
 */
#include "agent/bench/runner.hpp"

#include <exception>

#include <fmt/format.h>

#include "agent/bench/machine.hpp"
#include "agent/bench/retain.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/spawn.hpp"

namespace bench::runner {

using msg::bench::JobState;

namespace {

// A context for orphaning keeps the empty environment, the zero stall limit and the false flags,
// since orphaning only records an outcome. For a new or resumed job they come from the config, and
// child_env is called anew.
machine::JobContext context(host::BenchHost& host, const RunnerDeps& deps, journal::Journal journal,
                            host::CancelFlag cancel, bool for_orphaning) {
  const auto& cfg = host.config();
  machine::JobContext cx{deps.ports, host.store(), std::move(journal), std::move(cancel), {}, std::chrono::seconds(0),
                         cfg.hardware, false, false, host.node()};
  if (!for_orphaning) {
    cx.env = deps.child_env ? deps.child_env() : decltype(cx.env){};
    cx.stall = std::chrono::seconds(cfg.stall_timeout_s);
    cx.allow_unpublished_shas = cfg.allow_unpublished_shas;
    cx.serve_reuse = cfg.serve_reuse;
  }
  return cx;
}

std::string debug(const machine::Outcome& o) {
  std::string out;
  o.fmt(out);
  return out;
}

std::string busy_text(const std::vector<exclusive::Busy>& reasons) {
  std::vector<std::string> texts;
  for (const auto& b : reasons) texts.push_back(exclusive::to_string(b));
  return fmt::format("{}", fmt::join(texts, "; "));
}

}  // namespace

base::Status orphan_job(host::BenchHost& host, const RunnerDeps& deps, job::JobRecord record, std::string reason) {
  // Copied first, because the record is moved away before forget_cancel needs the id.
  auto id = record.id;
  auto journal = BASE_TRY(host.journal(id));
  // The context needs a cancel flag, but this one is not registered with the host and stays false.
  auto cx = context(host, deps, std::move(journal), std::make_shared<std::atomic<bool>>(false), true);
  auto done = machine::resume::orphan(cx, std::move(record), std::move(reason));
  host.forget_cancel(id);  // drops the journal the orphaning opened
  return done;
}

void recover(host::BenchHost& host, const RunnerDeps& deps, std::uint64_t started_s) {
  auto records = host.store().list();
  if (!records) {
    runtime::sayf("bench: recovery failed: {}", records.error().alternate());
    return;
  }
  for (auto& r : *records) {
    base::Status step;
    switch (r.state) {
      case JobState::Queued:
      case JobState::Done:
        continue;
      case JobState::Preparing:
      case JobState::Building:
      case JobState::Collecting:
        step = orphan_job(host, deps, std::move(r), "the agent restarted mid-job");
        break;
      case JobState::Running: {
        // Without a recorded pid and start ticks, or without a function to look them up, the child
        // counts as gone. The recorded ticks are known to be set by the time they are compared, so
        // a lookup that finds nothing cannot match them.
        bool alive = r.child_pid && r.child_start_ticks && deps.start_ticks &&
                     deps.start_ticks(*r.child_pid) == r.child_start_ticks;
        if (!alive) {
          step = orphan_job(host, deps, std::move(r), "the agent restarted and the child was gone");
          break;
        }
        runtime::sayf("bench: {} is still running (pid {}); resuming", r.id.str(), *r.child_pid);
        auto id = r.id;
        // The cancel flag and the running mark are set before the watch begins, so that they cover
        // its whole length; each way out below clears both again.
        auto cancel = host.register_cancel(id);
        host.set_running(id);
        auto journal = host.journal(id);
        if (!journal) {
          host.set_running(std::nullopt);
          host.forget_cancel(id);
          step = base::fail(std::move(journal).error());
          break;
        }
        auto cx = context(host, deps, std::move(*journal), std::move(cancel), false);
        // A resumed job that could not record its end is left for the next start to find,
        // and the log says so; one that ended as recorded is not announced again.
        try {
          auto ended = machine::resume::resume_running(cx, std::move(r));
          if (!ended)
            runtime::sayf("bench: {}: could not record its outcome: {}", id.str(), ended.error().alternate());
        } catch (...) {
          runtime::sayf("bench: {}: worker panicked: {}", id.str(), runtime::describe(std::current_exception()));
        }
        host.set_running(std::nullopt);
        host.forget_cancel(id);
        break;
      }
    }
    // The first error ends recovery: later records stay as they are and the sweep is skipped. A
    // resumed job whose outcome could not be recorded does not count as one, because its step
    // remains a success.
    if (!step) {
      runtime::sayf("bench: recovery failed: {}", step.error().alternate());
      return;
    }
  }
  host.store().sweep_unindexed(started_s);
}

// The pool jobs hold their own handles, never references into this frame: a runtime stopped
// while one runs frees the frame and lets the job finish on its own.
runtime::Task<> run(std::shared_ptr<host::BenchHost> host, RunnerDeps deps) {
  auto& pool = runtime::given(deps.blocking, "the bench runner");
  auto& clock = *deps.clock;
  auto shared = std::make_shared<const RunnerDeps>(deps);
  auto prune = [host] { return retain(*host); };
  // Read before recovery, which can last as long as the jobs it watches, so the sweep is given the
  // time the runner started and not the time the sweep runs.
  std::uint64_t started_s = host->now_s();
  auto recovery = [host, shared, started_s] { recover(*host, *shared, started_s); };
  auto recovering = pool.run_for(clock, "the recovery", deps.job_limit, recovery);
  if (auto recovered = co_await std::move(recovering); !recovered)
    runtime::sayf("bench: recovery failed: {}", recovered.error().alternate());

  std::optional<runtime::Clock::time_point> idle_since;
  for (;;) {
    auto list = [host] { return host->queued(); };
    auto listing = pool.run_for(clock, "listing the queued jobs", deps.step_limit, list);
    auto listed = co_await std::move(listing);
    if (!listed) runtime::sayf("bench: {}", listed.error().alternate());
    // Folds two layers of failure into one result: the pool step's and the host's own. Either way
    // the pass idles as it does for an empty queue, which also keeps a failing list from spinning.
    auto queued = listed ? std::move(*listed) : decltype(host->queued())(base::fail(std::move(listed).error()));
    if (!queued || queued->empty()) {
      release_idle_lease(*host, idle_since);
      // Ends at the host's wake signal or after the idle poll, 5 seconds by default, whichever
      // comes first. The result is ignored because the queue is listed again in both cases.
      auto idle = runtime::with_deadline(clock, host->wake().wait(), deps.idle_poll);
      (void)co_await std::move(idle);
      continue;
    }
    idle_since.reset();
    const auto id = queued->front().id;

    auto judge = [host, shared] {
      std::optional<std::string> running;
      if (auto current = host->running()) running = current->str();
      // Without a busy function the node counts as free.
      return shared->busy ? shared->busy(running) : std::vector<exclusive::Busy>{};
    };
    auto judging = pool.run_for(clock, "asking what keeps the node busy", deps.step_limit, judge);
    auto judged = co_await std::move(judging);
    // A probe that failed cannot tell the node is free: wait as for a busy one.
    auto busy = judged ? std::move(*judged) : std::vector<exclusive::Busy>{};
    if (!judged) runtime::sayf("bench: {} waits \u2014 {}", id.str(), judged.error().alternate());
    if (!judged || !busy.empty()) {
      if (judged) runtime::sayf("bench: {} waits \u2014 {}", id.str(), busy_text(busy));
      // The job is not held during the pause: the queue is listed anew afterwards, and another job
      // may then be at its front.
      auto pause = clock.sleep_for(deps.busy_retry);
      co_await std::move(pause);
      continue;
    }

    // The record is read again under the claim: a cancel that finished the job after it
    // was listed keeps it from running.
    auto take = [host, id] { return host->claim(id); };
    auto claiming = pool.run_for(clock, "claiming the job", deps.step_limit, take);
    auto claimed = co_await std::move(claiming);
    if (!claimed) runtime::sayf("bench: {}: {}", id.str(), claimed.error().alternate());
    auto claim = claimed ? std::move(*claimed) : std::nullopt;
    if (!claim) continue;
    auto open = [host, id] { return host->journal(id); };
    auto opening = pool.run_for(clock, "opening the journal", deps.step_limit, open);
    auto opened = co_await std::move(opening);
    auto journal = opened ? std::move(*opened) : decltype(host->journal(id))(base::fail(std::move(opened).error()));
    if (!journal) {
      runtime::sayf("bench: {}: cannot open its journal: {}", id.str(), journal.error().alternate());
      host->set_running(std::nullopt);
      host->forget_cancel(id);
      auto pruning = pool.run_for(clock, "retention", deps.step_limit, prune);
      // The outer result is the pool's and the inner one is what retain returned, so the inner may
      // be read only when the outer holds a value.
      if (auto kept = co_await std::move(pruning); !kept || !*kept)
        runtime::sayf("bench: retention failed: {}", (kept ? kept->error() : kept.error()).alternate());
      auto pause = clock.sleep_for(deps.journal_retry);
      co_await std::move(pause);
      continue;
    }

    // The closure owns the journal and the claim and moves both out when called, so it can run
    // only once.
    auto job = [host, shared, journal = std::move(*journal), claim = std::move(*claim)]() mutable {
      auto cx = context(*host, *shared, std::move(journal), claim.cancel, false);
      return machine::run(cx, std::move(claim.record));
    };
    // A throw is caught in the job itself, so that its log line keeps the exception's own text.
    using Ended = decltype(job());
    // An empty optional with a text means that the job threw; a filled one holds the machine's own
    // result, which may itself be an error. With the pool's failure on top, this gives the four
    // log lines below.
    auto guarded = [job = std::move(job)]() mutable -> std::pair<std::optional<Ended>, std::string> {
      try {
        return {job(), std::string()};
      } catch (...) {
        return {std::nullopt, runtime::describe(std::current_exception())};
      }
    };
    auto running = pool.run_for(clock, "the job", deps.job_limit, std::move(guarded));
    auto ran = co_await std::move(running);
    if (!ran)
      runtime::sayf("bench: {}: {}", id.str(), ran.error().alternate());
    else if (!ran->first)
      runtime::sayf("bench: {}: worker panicked: {}", id.str(), ran->second);
    else if (auto& ended = *ran->first)
      runtime::sayf("bench: {} \u2192 {}", id.str(), debug(*ended));
    else
      runtime::sayf("bench: {}: could not record its outcome: {}", id.str(), ended.error().alternate());
    // Cleared before retention, which spares the running job's build: the build of the job just
    // ended now counts by its stamp like the others.
    host->set_running(std::nullopt);
    host->forget_cancel(id);

    auto pruning = pool.run_for(clock, "retention", deps.step_limit, prune);
    if (auto kept = co_await std::move(pruning); !kept || !*kept)
      runtime::sayf("bench: retention failed: {}", (kept ? kept->error() : kept.error()).alternate());
  }
}

}  // namespace bench::runner
