#pragma once
// The steps the job machine's operations share: saving the state, journaling, finishing,
// and the watch and collection of a started child. Internal to the machine.

#include "agent/bench/machine.hpp"

namespace bench::machine {

class Steps {
 public:
  Steps(JobContext& cx, JobRecord& r) : cx_(cx), r_(r) {}

  bool cancelled() const { return cx_.cancel && cx_.cancel->load(); }
  std::uint64_t now_ms() const { return cx_.ports->now_ms(); }

  // Sets the state, stamps and saves the record.
  base::Status save_state(msg::bench::JobState state);
  // Journals one event and takes the journal's mark into the record (unsaved).
  base::Status emit(msg::bench_event::EventKind kind);
  // Journals `done` with the outcome and saves the record as done.
  base::Result<Outcome> finish(Outcome outcome);
  // What the wait port gets for each event it reports: journaled. The first failure to
  // journal is logged and kept in `failed`, for the watch to end the job over it.
  ports::OnEvent journal_sink(std::shared_ptr<std::optional<base::Error>> failed);

  ports::ChildSpec child_spec(std::vector<std::string> argv, const std::filesystem::path& worktree) const;
  // A started child whose record or journal could not be written: its group is killed and
  // reaped, so no engine runs without a watcher; the error is returned.
  base::Result<Outcome> abandon(const ports::Spawned& child, base::Error error);
  // Waits for the child and collects what it left; a resumed job completes whatever its
  // exit code and records.
  base::Result<Outcome> watch_and_collect(const ports::Spawned& child, const ports::ChildSpec& spec,
                                          const std::filesystem::path& worktree, bool resumed);

 private:
  JobContext& cx_;
  JobRecord& r_;
};

}  // namespace bench::machine
