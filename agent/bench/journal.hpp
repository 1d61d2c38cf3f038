#pragma once
// A job's journal: `events.ndjson` in the job directory, one compact bench event per line,
// numbered 1, 2, 3, … without gap or repeat, so a follower that lost its connection resumes
// from the next number it has not seen. Copies of a `Journal` share one lock (appends are
// numbered in file order) and one watch cell holding the highest number journaled.
//
// A follower takes `watch()` first and then `replay()`s: an append landing between the two
// shows as a change of the receiver, so nothing is missed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/runtime/watch.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"

namespace bench::journal {

using msg::bench::JobId;
using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;

// The journaled events whose `seq` is at least `from_seq`, in file order. A missing file is
// empty; an unreadable last line (cut short, or still being written) is skipped; an
// unreadable line with another after it is "{path} is corrupt".
base::Result<std::vector<BenchEvent>> read_events(const std::filesystem::path& path, std::uint64_t from_seq);

class Journal {
 public:
  using Receiver = runtime::Watch<std::uint64_t>::Receiver;

  // Reads the file back and continues its numbering; a missing file is an empty journal
  // and is not created here. A last line left incomplete by a crash mid-append is cut off
  // (and a whole last line lacking its line feed gets one), so the next append starts on a
  // line of its own and the fragment never turns into a corrupt line in the middle.
  static base::Result<Journal> open(const std::filesystem::path& path, const JobId& job);

  // Numbers, writes and announces one event; `at_ms` is the caller's clock. A `done` event
  // is flushed to stable storage before it counts. On failure nothing counts: the next
  // append reuses the number, and a partly written line is cut back off.
  base::Result<BenchEvent> append(EventKind kind, std::uint64_t at_ms) const;
  // The events numbered `from_seq` and up; reads the file without holding the append lock.
  base::Result<std::vector<BenchEvent>> replay(std::uint64_t from_seq) const;
  // A receiver that reports the next successful append (the current mark counts as seen).
  Receiver watch() const { return cell_.subscribe(); }
  // The highest journaled number; 0 while empty.
  std::uint64_t seq_high() const { return cell_.get(); }

  const std::filesystem::path& path() const { return state_->path; }

 private:
  struct State {
    State(std::filesystem::path p, JobId j, std::uint64_t last) : path(std::move(p)), job(std::move(j)), last_seq(last) {}
    std::mutex mu;
    std::filesystem::path path;
    JobId job;
    std::uint64_t last_seq = 0;
  };
  Journal(std::shared_ptr<State> state, runtime::Watch<std::uint64_t>::Sender cell)
      : state_(std::move(state)), cell_(std::move(cell)) {}

  std::shared_ptr<State> state_;
  // Sending needs no lock of the journal's: the cell has its own.
  mutable runtime::Watch<std::uint64_t>::Sender cell_;
};

}  // namespace bench::journal
