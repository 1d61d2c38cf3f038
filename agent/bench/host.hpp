#pragma once
// The bench host: the one object through which peers submit benchmark jobs, ask for their
// state, cancel them and fetch their artifacts, and through which the agent's job runner
// finds the next job. It checks, records and queues; it never builds or runs anything.
//
// Every operation here reads or writes the job store and so blocks on the disk: callers on
// the asynchronous runtime hand them to the blocking pool. The host serialises through its
// own short locks, never two of them at a time, with two exceptions taken first and held
// across file I/O: the move of a job out of the queue (the runner's `claim` and the cancel
// of a queued job), so that a cancelled job never runs and one record never has two
// writers; and the creation of a job in `submit`, so that jobs are made one at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/bench/config.hpp"
#include "agent/bench/exclusive.hpp"
#include "agent/bench/job.hpp"
#include "agent/bench/journal.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/signal.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace bench::host {

using job::JobRecord;
using job::JobStore;
using journal::Journal;
using msg::bench::BenchRep;
using msg::bench::JobId;

// Raised by the host when a job is cancelled; only ever goes from false to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kRateLimit = 30;  // submissions per sender …
inline constexpr std::chrono::seconds kRateWindow{60};  // … in this window
inline constexpr std::uint32_t kRateRetryS = 60;
inline constexpr std::uint32_t kQueueFullRetryS = 300;
inline constexpr std::size_t kMaxChunkLen = 0x80000;
inline constexpr std::size_t kMaxListed = 50;
inline constexpr std::size_t kMaxNoteChars = 200;
inline constexpr std::size_t kMaxCheckpointLen = 128;

// What the host reads of the machine; the defaults are the real ones.
struct HostDeps {
  // Monotonic time for the rate limit.
  runtime::SharedClock clock;
  // Wall-clock time for the records' stamps.
  std::function<std::chrono::system_clock::time_point()> wall;
  // The free bytes on the cache directory's volume; nothing when unknown.
  std::function<std::optional<std::uint64_t>()> disk_free;
};

struct Submission {
  msg::bench::JobKey job_key;
  msg::bench::Sha sha;
  msg::bench::GateId gate;
  std::map<std::string, std::string> params;
  std::optional<std::string> checkpoint;
  std::optional<std::string> hardware;
  std::optional<std::uint32_t> max_run_s;
  std::optional<std::string> note;
};

// The note kept with a job: control characters left out, at most 200 characters.
std::string clean_note(std::string_view note);
// 1 to 128 bytes of ASCII letters, digits, '.', '_', '/' and '-', not beginning with '-'.
bool is_checkpoint_name(std::string_view name);

class BenchHost {
 public:
  // Makes the jobs directory (`jobs` under the cache directory) with any missing parent;
  // its failure is "creating {path}". `ex` is where the runner's wake signal lives.
  static base::Result<std::shared_ptr<BenchHost>> create(config::BenchConfig config, fleet::NodeId node,
                                                         runtime::Executor ex, HostDeps deps);

  BenchRep submit(const fleet::NodeId& sender, Submission s);
  BenchRep status(const std::optional<JobId>& job) const;
  // A queued job is finished here: its done record is written before its journal's done
  // line, and a cancel that cannot write either is refused (`not_configured`), never
  // answered as done.
  BenchRep cancel(const JobId& job);
  BenchRep chunk(const JobId& job, std::string_view name, std::uint64_t offset, std::uint32_t len);
  // The journal's artifacts in journal order, then the child log when it can be read.
  base::Result<std::vector<msg::bench_event::ArtifactMeta>> artifacts(const JobId& job);

  // The queued records, oldest first (ties by id).
  base::Result<std::vector<JobRecord>> queued() const;
  // 1-based place in the queue; 0 when not queued or the queue cannot be listed.
  std::uint32_t queue_position(const JobId& job) const;
  // The job's journal, opened once and cached until `forget_cancel` while the job is not
  // done; a done job's journal is opened afresh for each caller and not cached.
  base::Result<Journal> journal(const JobId& job);
  std::optional<JobId> running() const;
  void set_running(std::optional<JobId> job);
  CancelFlag register_cancel(const JobId& job);
  // Drops the job's cancel flag and then its cached journal.
  void forget_cancel(const JobId& job);
  // Drops the job's cached journal (retention calls it for the jobs it removes).
  void forget_journal(const JobId& job);
  // How many journals are cached.
  std::size_t cached_journals() const;

  // The runner takes a job out of the queue: it becomes the running one with a fresh
  // cancel flag, and its record is read again. When the job is no longer queued (a cancel
  // finished it meanwhile) or cannot be read, the claim is undone and nothing returned.
  struct Claim {
    JobRecord record;
    CancelFlag cancel;
  };
  std::optional<Claim> claim(const JobId& job);

  // Signalled by `submit`; a signal given while nobody waits stays for the next wait.
  runtime::Signal& wake() { return *wake_; }

  const config::BenchConfig& config() const { return config_; }
  const JobStore& store() const { return store_; }
  const fleet::NodeId& node() const { return node_; }
  std::chrono::system_clock::time_point wall_now() const { return deps_.wall(); }
  std::uint64_t now_s() const { return job::now_s(deps_.wall()); }

 private:
  BenchHost(config::BenchConfig config, fleet::NodeId node, runtime::Executor ex, HostDeps deps);
  BenchRep refuse(msg::bench::BenchRefusal::Variant why) const;
  bool rate_limited(const fleet::NodeId& sender);

  config::BenchConfig config_;
  JobStore store_;
  fleet::NodeId node_;
  HostDeps deps_;
  std::unique_ptr<runtime::Signal> wake_;

  std::mutex claims_mu_;  // taken before any other lock, and only by `claim` and `cancel`
  mutable std::mutex journals_mu_;
  std::map<JobId, Journal> journals_;
  mutable std::mutex cancels_mu_;
  std::map<JobId, CancelFlag> cancels_;
  mutable std::mutex current_mu_;
  std::optional<JobId> current_;
  std::mutex submissions_mu_;
  // Held from the key lookup to the key index write of `submit`, and nothing else taken
  // meanwhile: a key names one job, the queue depth holds, and a job its key index does
  // not name can only be one whose creation a crash cut short.
  std::mutex creating_mu_;
  std::map<fleet::NodeId, std::deque<runtime::Clock::time_point>> submissions_;
};

}  // namespace bench::host
