#pragma once
// Supervision of the benchmark child: start it in its own process group with its output in
// the job's log, then stay with it until it is gone, following the log as it grows (batches
// of lines, progress reports, the last verdict line) and stopping it on cancel, on its run
// limit or when it falls silent too long, TERM first and KILL once the grace has passed.
// A child started by an earlier run of the agent is recognised by its pid and start time.
// Everything here blocks and belongs on the job machine's blocking thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/bench/config.hpp"
#include "agent/bench/job.hpp"
#include "agent/bench/ports.hpp"
#include "base/result.hpp"
#include "core/io/spawn.hpp"

namespace bench::supervise {

inline constexpr std::chrono::milliseconds kPoll{250};
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kLinesPerEvent = 64;

// The children this process started and has not reaped yet, by pid, behind one lock that
// is held only to insert, to query without blocking and to remove.
class Children {
 public:
  // A handle already there under the pid is dropped (its process was reaped elsewhere).
  void insert(std::uint32_t pid, io::spawn::Child child);
  bool holds(std::uint32_t pid);
  // Whether our child has ended (its exit, reaped and forgotten) or still runs; nothing
  // when the pid is not ours.
  std::optional<base::Result<std::optional<io::spawn::Exit>>> poll(std::uint32_t pid);
  // Forgets the child and hands its handle back, to be reaped by the caller.
  std::optional<io::spawn::Child> take(std::uint32_t pid);

 private:
  std::mutex lock_;
  std::map<std::uint32_t, io::spawn::Child> map_;
};

struct Timing {
  std::chrono::milliseconds poll = kPoll;
  std::chrono::milliseconds grace{std::chrono::seconds(30)};  // from TERM to KILL
};

// Starts the child: output appended to `spec.log` (created 0666 before the umask), the
// environment exactly `spec.env`, standard input the null device, leading a new process
// group. "empty argv"; the log's I/O error; "spawning {argv[0]}" over the cause.
base::Result<ports::Spawned> spawn(Children& children, const ports::ChildSpec& spec);

// Follows the child until it is gone. The only error is a failed status query of a child
// of ours; a log that cannot be read or a signal that cannot be sent does not end it.
base::Result<ports::WaitEnd> wait(Children& children, const Timing& timing, const ports::Spawned& child,
                                  const ports::ChildSpec& spec, const ports::CancelFlag& cancel,
                                  const ports::OnEvent& on_event);

// KILL to the child's process group, then reaps it when it is ours. A child of an earlier
// run is signalled only while its start time still matches, so a reused pid is left alone.
void kill(Children& children, const ports::Spawned& child);

}  // namespace bench::supervise
