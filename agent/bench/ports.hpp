#pragma once
// Everything the job machine does to the world goes through `Ports`: git on the engine
// checkout, the worktree and build cache, the engine's own tools, the benchmark child and
// the clock. The machine decides what each answer means for the job; an implementation
// only performs the operation and reports. The standard one is `ports_std::StdPorts`;
// tests hand the machine a scripted one.
//
// Every operation blocks (git, file I/O, child processes) and runs on the job machine's
// blocking thread, one job at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"

namespace bench::ports {

using msg::bench::Sha;
using msg::bench_event::ArtifactMeta;
using msg::bench_event::EventKind;
using msg::bench_event::Verdict;

// File name of a gate record or signature → its modification time in nanoseconds since
// the epoch (0 when unreadable). The job record keeps the snapshot taken before the run.
using Snapshot = std::map<std::string, std::uint64_t>;

// Raised by the host when the job is cancelled; read with a plain load.
using CancelFlag = std::atomic<bool>;

// Receives each event `wait` produces (progress and log batches), on the waiting thread.
using OnEvent = std::function<void(EventKind)>;

// The child to start and watch.
struct ChildSpec {
  std::vector<std::string> argv;  // program first; never run through a shell
  std::filesystem::path cwd;
  // The child's whole environment, in the order set: a later pair for a name wins.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path log;  // receives standard output and standard error
  std::chrono::milliseconds stall{0};    // longest silence (no complete line) allowed
  std::chrono::milliseconds max_run{0};  // longest run allowed
  // Where `wait` starts reading `log`: a child watched again after an agent restart
  // continues after the lines the journal already holds instead of journaling them twice.
  std::uint64_t log_offset = 0;
  friend bool operator==(const ChildSpec&, const ChildSpec&) = default;
};

// A started child. It leads a process group whose id is `pid`, so the group can be stopped
// with `bench::child::kill_group(pid, …)`; `start_ticks` (0 when unreadable) tells the pid
// apart from a later process that reuses it.
struct Spawned {
  std::uint64_t start_ticks = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const Spawned&, const Spawned&) = default;
};

// How a watched child ended.
struct WaitEnd {
  // Ended by itself. `exit_code` is 128 + the signal when a signal ended it (never a pass,
  // and told apart from an unknown status) and −1 when it was not our child.
  struct Exited {
    std::int32_t exit_code = 0;
    std::optional<Verdict> verdict;
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  // Stopped after writing no complete line for longer than the spec's `stall`.
  struct Stalled {
    std::uint64_t after_s = 0;  // since its last complete line
    friend bool operator==(const Stalled&, const Stalled&) = default;
  };
  // Stopped after running longer than the spec's `max_run`.
  struct TimedOut {
    std::uint64_t after_s = 0;  // since `wait` began
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  // Stopped because the cancel flag was raised.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  std::variant<Exited, Stalled, TimedOut, Cancelled> v;
  friend bool operator==(const WaitEnd&, const WaitEnd&) = default;
};

// A finished build: the program copied into the commit's build directory.
struct Built {
  std::filesystem::path binary;
  std::string binary_sha256;  // 64 lower-case hex digits
  std::uint64_t secs = 0;
  friend bool operator==(const Built&, const Built&) = default;
};

// Why there is no usable earlier build of a commit.
struct CacheMiss {
  struct NoBuild {
    friend bool operator==(const NoBuild&, const NoBuild&) = default;
  };
  struct NoProvenance {
    friend bool operator==(const NoProvenance&, const NoProvenance&) = default;
  };
  struct OtherSha {
    std::string short_sha;  // of the commit the provenance names
    friend bool operator==(const OtherSha&, const OtherSha&) = default;
  };
  struct HashMismatch {
    friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
  };
  std::variant<NoBuild, NoProvenance, OtherSha, HashMismatch> v;
  friend bool operator==(const CacheMiss&, const CacheMiss&) = default;
};
// The reason of the job's `build` event: "no build for this commit", "a build directory
// with no provenance", "provenance names {}, not {}" (then the job's short sha), "binary
// hash does not match its provenance".
std::string reason(const CacheMiss& miss, const Sha& wanted);

struct CacheHit {
  std::filesystem::path binary;
  std::string binary_sha256;
  friend bool operator==(const CacheHit&, const CacheHit&) = default;
};
using CachedBinary = std::variant<CacheHit, CacheMiss>;

// Gate ids arrive as text at this seam and become a path component and an argument of the
// engine's tools: "" and the names "." and "..", a '/' or a NUL, and a leading '-' are
// refused with "invalid gate id {:?}: …".
base::Status check_gate(std::string_view gate);
// A checkpoint becomes the value after `--checkpoint`; one that begins with '-' would be
// read as an option: "invalid checkpoint {:?}: it must not begin with '-'".
base::Status check_checkpoint(std::string_view checkpoint);

class Ports {
 public:
  virtual ~Ports() = default;

  // Wall-clock milliseconds since the Unix epoch; 0 before it.
  virtual std::uint64_t now_ms() = 0;
  // Whether the engine checkout holds the commit. Only a git that cannot start is an error.
  virtual base::Result<bool> has_commit(const Sha& sha) = 0;
  // Fetches the allowed remote.
  virtual base::Status fetch() = 0;
  // Whether a branch of the allowed remote contains the commit.
  virtual base::Result<bool> published(const Sha& sha) = 0;
  // The detached worktree at the commit (reused when it is already there).
  virtual base::Result<std::filesystem::path> worktree(const Sha& sha) = 0;
  // A verified earlier build of the commit, or why there is none.
  virtual base::Result<CachedBinary> cached_binary(const Sha& sha) = 0;
  // Builds the engine at the commit in `worktree`; a raised `cancel` stops the build.
  virtual base::Result<Built> build(const Sha& sha, const std::filesystem::path& worktree,
                                    const CancelFlag& cancel) = 0;
  // Syncs the engine's recipes when they are missing and syncing is on: whether a sync ran.
  virtual base::Result<bool> ensure_recipes(const std::filesystem::path& engine) = 0;
  // The gate ids the engine's benchmark tool lists.
  virtual base::Result<std::vector<std::string>> known_gates(const std::filesystem::path& engine) = 0;
  // The keys, in the order given, that the gate's parameter schema does not name.
  virtual base::Result<std::vector<std::string>> bad_params(const std::filesystem::path& engine,
                                                            std::string_view gate,
                                                            const std::vector<std::string>& keys) = 0;
  // Starts the child in its own process group, its output appended to `spec.log`.
  virtual base::Result<Spawned> spawn(const ChildSpec& spec) = 0;
  // Follows the child's log and stays with the child until it is gone, stopping it on
  // cancel, on `max_run` or on `stall`. Also re-attaches to a child an earlier run of the
  // agent started, recognised by its pid and start ticks.
  virtual base::Result<WaitEnd> wait(const Spawned& child, const ChildSpec& spec, const CancelFlag& cancel,
                                     const OnEvent& on_event) = 0;
  // Ends a child that will not be waited for (the job could not record it, say): KILL to
  // its process group, then reaps it when it is ours. Never fails.
  virtual void kill(const Spawned& child) = 0;
  // The gate's records and signatures in the worktree, before the run.
  virtual base::Result<Snapshot> record_state(const std::filesystem::path& worktree, std::string_view gate) = 0;
  // Copies the records new or changed since `before` into `out`, sorted by name.
  virtual base::Result<std::vector<ArtifactMeta>> collect(const std::filesystem::path& worktree,
                                                          std::string_view gate, const Snapshot& before,
                                                          const std::filesystem::path& out) = 0;
};

}  // namespace bench::ports
