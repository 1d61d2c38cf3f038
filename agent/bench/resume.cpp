// The job machine after an agent restart: watching a child that an earlier agent process
// started, and ending jobs that cannot go on.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/bench/machine_steps.hpp"

namespace bench::machine::resume {

using msg::bench_event::EventKind;
using msg::bench_event::LogStream;

std::uint64_t journaled_run_lines(const std::vector<msg::bench_event::BenchEvent>& events) {
  std::uint64_t n = 0;
  for (const auto& e : events)
    if (auto* log = std::get_if<EventKind::Log>(&e.kind.v); log && log->stream == LogStream::Run) n += log->lines.size();
  return n;
}

std::uint64_t offset_after_lines(const std::filesystem::path& log, std::uint64_t lines) {
  if (lines == 0) return 0;
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t offset = 0, seen = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      if (++seen == lines) {
        ::close(fd);
        return offset + static_cast<std::uint64_t>(i) + 1;
      }
    }
    offset += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // Fewer lines than the journal holds (the log was cut): continue after its last line.
  return seen == 0 ? 0 : offset_after_lines(log, seen);
}

base::Result<Outcome> resume_running(JobContext& cx, JobRecord r) {
  Steps m{cx, r};
  if (!r.child_pid || !r.child_start_ticks) return m.finish(Outcome{Outcome::Orphaned{"no child recorded"}});
  auto worktree = cx.ports->worktree(r.spec.sha);
  if (!worktree) return m.finish(Outcome{Outcome::Orphaned{fmt::format("worktree: {}", worktree.error().alternate())}});
  ports::ChildSpec spec = m.child_spec({}, *worktree);
  // The lines the journal already holds are not journaled again: the watch continues the
  // log where the earlier agent left it.
  if (auto events = cx.journal.replay(1))
    spec.log_offset = offset_after_lines(spec.log, journaled_run_lines(*events));
  ports::Spawned child{*r.child_start_ticks, *r.child_pid};
  return m.watch_and_collect(child, spec, *worktree, /*resumed=*/true);
}

base::Status orphan(JobContext& cx, JobRecord r, std::string reason) {
  Steps m{cx, r};
  auto done = m.finish(Outcome{Outcome::Orphaned{std::move(reason)}});
  if (!done) return base::fail(std::move(done).error().context("recording an orphaned job"));
  return {};
}

}  // namespace bench::machine::resume
