/*
 * Builds the benchmark child's command line and takes one job through preparing, building and
 * starting that child, then hands it to Steps::watch_and_collect. The record is shared by
 * reference with the Steps helper, so a field set here reaches disk with the next save. A port
 * that fails or refuses ends the job through finish, under the stage named at that point. A
 * journal or store error instead returns early with the job unfinished, and once a child is
 * running it goes through abandon, which kills the child first.
 */
#include "agent/bench/machine.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/bench/machine_steps.hpp"
#include "base/text.hpp"

namespace bench::machine {

using msg::bench::JobState;
using msg::bench_event::ArtifactKind;
using msg::bench_event::EventKind;

// The fixed arguments come first and the optional ones follow in a set order. With serve_reuse
// off, a checkpoint c and one param k=v, the line ends in `--yes --checkpoint c --param k=v`; each
// param is a single argument of its own after its `--param`.
std::vector<std::string> child_argv(const std::filesystem::path& binary, const job::JobSpec& spec,
                                    const std::string& hardware, bool serve_reuse, std::uint32_t self_pid) {
  std::vector<std::string> argv = {base::text::from_utf8_lossy(binary.string()),
                                   "benchmark",
                                   "run",
                                   spec.gate.str(),
                                   "--pull-request-gate",
                                   "--hardware",
                                   hardware,
                                   "--yes"};
  if (serve_reuse) {
    argv.insert(argv.end(), {"--serve-reuse", "--serve-lease-owner", std::to_string(self_pid)});
  }
  if (spec.checkpoint) argv.insert(argv.end(), {"--checkpoint", *spec.checkpoint});
  for (const auto& [key, value] : spec.params) argv.insert(argv.end(), {"--param", fmt::format("{}={}", key, value)});
  return argv;
}

namespace {

std::string shown(const base::Error& e) { return e.alternate(); }

}  // namespace

base::Result<Outcome> run(JobContext& cx, JobRecord r) {
  // m keeps a reference to r, this function's own copy of the record, so both sides see each
  // other's changes.
  Steps m{cx, r};
  auto& ports = *cx.ports;
  const auto& sha = r.spec.sha;
  const std::string gate = r.spec.gate.str();
  // The stage is given by hand and not read from r.state: the checkpoint check and the spawn
  // report Running while the saved state is still Building.
  auto fail = [&](JobState stage, std::string reason) {
    return m.finish(Outcome{Outcome::Failed{stage, std::move(reason)}});
  };
  auto cancel = [&] { return m.finish(Outcome{Outcome::Cancelled{cx.node}}); };

  // Cancelled between the runner's claim and the first step: nothing is started.
  if (m.cancelled()) return cancel();

  // Preparing.
  BASE_TRY(m.save_state(JobState::Preparing));
  // `had` keeps the answer from before any fetch, because the Preparing event below reports
  // `!*had`, that is, whether this job had to fetch.
  auto had = ports.has_commit(sha);
  if (!had) return fail(JobState::Preparing, shown(had.error()));
  if (!*had) {
    if (auto fetched = ports.fetch(); !fetched)
      return fail(JobState::Preparing, fmt::format("fetch failed: {}", shown(fetched.error())));
    // A fetch can succeed without bringing this commit, so the repository is asked again before
    // anything relies on it.
    auto again = ports.has_commit(sha);
    if (!again) return fail(JobState::Preparing, shown(again.error()));
    if (!*again) return fail(JobState::Preparing, fmt::format("commit {} is not on the remote", sha.str()));
  }
  // Having the commit locally is not enough unless the node allows unpublished ones. The check
  // stands before the worktree and the build, so a commit refused here is neither checked out nor
  // built by this job.
  if (!cx.allow_unpublished_shas) {
    auto published = ports.published(sha);
    if (!published) return fail(JobState::Preparing, shown(published.error()));
    if (!*published)
      return fail(JobState::Preparing,
                  fmt::format("commit {} is not reachable from the trusted remote; push it first (or set "
                              "allow_unpublished_shas on this node)",
                              sha.str()));
  }
  BASE_TRY(m.emit(EventKind{EventKind::Preparing{sha, !*had}}));
  auto worktree = ports.worktree(sha);
  if (!worktree) return fail(JobState::Preparing, fmt::format("worktree: {}", shown(worktree.error())));
  if (m.cancelled()) return cancel();

  // Building.
  BASE_TRY(m.save_state(JobState::Building));
  std::filesystem::path binary;
  auto cached = ports.cached_binary(sha);
  if (!cached) return fail(JobState::Building, shown(cached.error()));
  // Both branches journal Build and then Built, and both leave `binary` and r.binary_sha256 set,
  // so the checks below need not know which one ran. A hit reports 0 build seconds.
  if (auto* hit = std::get_if<ports::CacheHit>(&*cached)) {
    BASE_TRY(m.emit(EventKind{EventKind::Build{true, fmt::format("cache hit for {}", sha.short_form())}}));
    BASE_TRY(m.emit(EventKind{EventKind::Built{hit->binary_sha256, true, 0}}));
    binary = hit->binary;
    r.binary_sha256 = hit->binary_sha256;
  } else {
    const auto& miss = std::get<ports::CacheMiss>(*cached);
    BASE_TRY(m.emit(EventKind{EventKind::Build{false, ports::reason(miss, sha)}}));
    auto built = ports.build(sha, *worktree, *cx.cancel);
    if (!built) {
      // The build is given the cancel flag and may end with an error because of it, so the flag is
      // looked at first; otherwise a cancelled job would be recorded as failed.
      if (m.cancelled()) return cancel();
      return fail(JobState::Building, shown(built.error()));
    }
    BASE_TRY(m.emit(EventKind{EventKind::Built{built->binary_sha256, false, built->secs}}));
    binary = built->binary;
    r.binary_sha256 = built->binary_sha256;
  }
  // Puts the binary's hash on disk while the state stays Building; updated_at_s is not stamped
  // again here.
  BASE_TRY(cx.store.save(r));
  if (m.cancelled()) return cancel();
  if (auto synced = ports.ensure_recipes(binary); !synced)
    return fail(JobState::Building, fmt::format("recipes: {}", shown(synced.error())));
  // The gates are asked of the binary for this very commit, so a gate that only another commit has
  // is refused before a child is started.
  auto gates = ports.known_gates(binary);
  if (!gates) return fail(JobState::Building, shown(gates.error()));
  if (std::find(gates->begin(), gates->end(), gate) == gates->end())
    return fail(JobState::Building, fmt::format("gate {} is unknown to the binary at {}; it knows: {}", gate,
                                                sha.short_form(), fmt::join(*gates, ", ")));
  // Only the names are checked: for a=1 and b=2 the port gets a and b, and whatever it returns is
  // listed in the failure.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.spec.params) keys.push_back(key);
  auto refused = ports.bad_params(binary, gate, keys);
  if (!refused) return fail(JobState::Building, shown(refused.error()));
  if (!refused->empty())
    return fail(JobState::Building, fmt::format("params not accepted by {}: {}", gate, fmt::join(*refused, ", ")));

  // Running. The checkpoint ends up as an argument of the engine: one that reads as an
  // option never gets there.
  if (r.spec.checkpoint)
    if (auto fine = ports::check_checkpoint(*r.spec.checkpoint); !fine)
      return fail(JobState::Running, shown(fine.error()));
  auto argv = child_argv(binary, r.spec, cx.hardware, cx.serve_reuse, static_cast<std::uint32_t>(::getpid()));
  // Must be read before the spawn: collect gets this state later, and one read after the start
  // could already include what the child wrote. It is kept in the record, so the save as Running
  // stores it too.
  auto before = ports.record_state(*worktree, gate);
  if (!before) return fail(JobState::Running, fmt::format("reading the record dir: {}", shown(before.error())));
  r.records_before = *before;
  ports::ChildSpec spec = m.child_spec(argv, *worktree);
  auto spawned = ports.spawn(spec);
  if (!spawned) return fail(JobState::Running, fmt::format("spawn: {}", shown(spawned.error())));
  // A process id can be used again by the system, so the start time is kept with it to tell this
  // child from a later process. Both are set before the save below, so a record saved as Running
  // names its child.
  r.child_pid = spawned->pid;
  r.child_start_ticks = spawned->start_ticks;
  // From here a child runs: if it cannot be recorded it is not left running unwatched.
  if (auto saved = m.save_state(JobState::Running); !saved) return m.abandon(*spawned, std::move(saved).error());
  if (auto said = m.emit(EventKind{EventKind::Running{spawned->pid, argv}}); !said)
    return m.abandon(*spawned, std::move(said).error());
  return m.watch_and_collect(*spawned, spec, *worktree, /*resumed=*/false);
}

}  // namespace bench::machine
