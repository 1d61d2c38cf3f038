#pragma once
// The job store: one directory per bench job under the jobs directory, holding the job's
// record (`job.json`), its journal, its artifacts and its child's log, plus the key index
// (`by-key/<key>`, whose content is the job id) that makes submission idempotent. The file
// system is the only truth: the store caches nothing and holds no lock, so every call
// blocks on file I/O and belongs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_job.hpp"

namespace bench::job {

using msg::bench::GateId;
using msg::bench::JobId;
using msg::bench::JobKey;
using msg::bench::JobState;
using msg::bench::Sha;

// The job's resolved specification as the host accepted it.
struct JobSpec {
  Sha sha;
  GateId gate;
  std::map<std::string, std::string> params;
  std::optional<std::string> checkpoint;
  std::uint32_t max_run_s = 0;  // already reduced to the node's limit
  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

struct JobRecord {
  JobId id;
  JobKey key;
  fleet::NodeId sender;
  JobSpec spec;
  std::optional<std::string> note;
  JobState state = JobState::Queued;
  std::uint64_t created_at_s = 0;
  std::uint64_t updated_at_s = 0;
  // With the start ticks, the child is recognised again after a restart even if its pid
  // was recycled; both are cleared once it is gone.
  std::optional<std::uint32_t> child_pid;
  std::optional<std::uint64_t> child_start_ticks;
  std::optional<std::string> binary_sha256;
  // The engine's record directory just before the child started: file name to
  // modification time in nanoseconds (0 when unreadable). 64 bits hold such times until
  // the year 2554.
  std::map<std::string, std::uint64_t> records_before;
  std::uint64_t seq_high = 0;  // the journal's high-water mark at the last save
  std::optional<msg::bench_event::Outcome> outcome;

  msg::bench::JobSummary summary() const;
  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

inline auto describe(json::Tag<JobSpec>) {
  using S = JobSpec;
  return json::record<S>("JobSpec", json::field("sha", &S::sha), json::field("gate", &S::gate),
                         json::field("params", &S::params), json::field("checkpoint", &S::checkpoint),
                         json::field("max_run_s", &S::max_run_s));
}

// Every optional member is required in the array form; only `records_before` may be
// missing there (and then the missing `seq_high` is what the length error names).
inline auto describe(json::Tag<JobRecord>) {
  using R = JobRecord;
  return json::record<R>(
      "JobRecord", json::field("id", &R::id), json::field("key", &R::key), json::field("sender", &R::sender),
      json::field("spec", &R::spec), json::field("note", &R::note), json::field("state", &R::state),
      json::field("created_at_s", &R::created_at_s), json::field("updated_at_s", &R::updated_at_s),
      json::field("child_pid", &R::child_pid), json::field("child_start_ticks", &R::child_start_ticks),
      json::field("binary_sha256", &R::binary_sha256),
      json::field("records_before", &R::records_before, json::defaulted), json::field("seq_high", &R::seq_high),
      json::field("outcome", &R::outcome));
}

// The `job.json` text: pretty, two spaces per level, no line feed at the end.
std::string to_file_text(const JobRecord& r);
base::Result<JobRecord, json::Error> from_file_text(std::string_view text);

// Replaces the file at `path` so that readers see the old or the new content, never a mix:
// the bytes go to a temporary sibling, which is then renamed over the target. Nothing is
// flushed to stable storage. The temporary name is the target's with its extension replaced
// by "tmp.<pid>.<n>", `n` counting this process's writes, so two writers (of one process or
// of two) never share one; a failed write removes its own temporary file.
base::Status write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The temporary sibling of `path` for the `n`th write of this process.
std::filesystem::path temp_path(const std::filesystem::path& path, unsigned long long n);

// Writes all of `bytes` to an open descriptor; the errno of a failed write, or 0.
int write_all(int fd, std::string_view bytes);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_s(std::chrono::system_clock::time_point now);
std::uint64_t now_s();

// The jobs kept under one directory. The store's copies share an index of every job's record,
// built by the first listing from the disk and then kept by the store's own writes: the
// runner lists the queue every few seconds, and a thousand kept jobs must not mean a
// thousand files read each time. The store must be the only writer of its directory.
class JobStore {
 public:
  explicit JobStore(std::filesystem::path root) : root(std::move(root)) {}

  std::filesystem::path job_dir(const JobId& id) const { return root / id.str(); }
  std::filesystem::path artifacts_dir(const JobId& id) const { return job_dir(id) / "artifacts"; }
  std::filesystem::path child_log_path(const JobId& id) const { return job_dir(id) / "child.log"; }
  std::filesystem::path journal_path(const JobId& id) const { return job_dir(id) / "events.ndjson"; }
  std::filesystem::path index_path(const JobKey& key) const { return root / "by-key" / key.str(); }

  // Every readable job, newest first (then by id, descending); unreadable ones are skipped.
  // Read from the disk the first time only.
  // With `only`, just the jobs in that state: the runner asks for the queue every few
  // seconds, and the finished jobs kept beside it need not be copied each time.
  base::Result<std::vector<JobRecord>> list(std::optional<JobState> only = std::nullopt) const;
  base::Result<JobRecord> load(const JobId& id) const;
  // Replaces the record's `job.json`; the job directory must exist. The writes of one
  // job's record are serialised by its callers.
  base::Status save(const JobRecord& r) const;
  // The job the key index names; none when the key has no entry.
  base::Result<std::optional<JobRecord>> by_key(const JobKey& key) const;
  // Makes the job directory with its empty `artifacts`, saves the record and writes the key
  // index entry. Nothing is undone on a later failure: a directory without `job.json` is
  // skipped by `list`.
  base::Status create(const JobRecord& r) const;
  // Deletes a done job's index entry and directory.
  base::Status remove(const JobRecord& r) const;

  // "jb-{seconds}-{hex8}", the hex digits the start of SHA-256 over the time (8 bytes,
  // little-endian), the key and the sender's id text; a non-zero `attempt` (4 bytes,
  // little-endian) is hashed after them to draw another id.
  static JobId mint_id(std::uint64_t now_s, const JobKey& key, const fleet::NodeId& sender,
                       std::uint32_t attempt = 0);
  // The first minted id whose job directory does not exist yet: a crash between making a
  // directory and indexing its key leaves the directory behind, and a resubmission in the
  // same second must not collide with it.
  JobId mint_free_id(std::uint64_t now_s, const JobKey& key, const fleet::NodeId& sender) const;
  // Removes the queued jobs created before `before_s` that their key index does not name:
  // a crash cut their creation short, so their sender was never told of them and would
  // resubmit. Sound only while jobs are created one at a time (the host does so).
  // Returns how many went; failures leave a job for the next call.
  std::size_t sweep_unindexed(std::uint64_t before_s) const;

  std::filesystem::path root;

 private:
  struct Index {
    std::mutex mu;
    bool scanned = false;
    std::map<std::string, JobRecord> jobs;  // by id
  };
  base::Result<std::vector<JobRecord>> scan() const;
  void note(const JobRecord& r) const;
  void drop(const JobId& id) const;
  std::shared_ptr<Index> index_ = std::make_shared<Index>();
};

}  // namespace bench::job
