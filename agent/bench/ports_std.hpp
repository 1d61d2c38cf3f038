#pragma once
// The standard ports of the job machine, the file and git side: the engine checkout (only
// git touches it), one detached worktree per commit and one build directory per commit
// under the cache directory, the verified-build cache with its provenance, and the
// records the engine's benchmark tool leaves under `.benchmarks/<gate>/` of a worktree.
// Everything here blocks (git, file I/O) and runs on the job machine's blocking thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/bench/config.hpp"
#include "agent/bench/ports.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "core/io/env.hpp"
#include "core/io/process.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"

namespace bench::ports_std {

using msg::bench::Sha;
using msg::bench_event::ArtifactMeta;

using ports::Snapshot;

// Which commit a cached build came from and the digest of its program.
struct Provenance {
  Sha sha;
  std::string binary_sha256;
  std::uint64_t built_at_s = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

inline auto describe(json::Tag<Provenance>) {
  using P = Provenance;
  return json::record<P>("Provenance", json::field("sha", &P::sha), json::field("binary_sha256", &P::binary_sha256),
                         json::field("built_at_s", &P::built_at_s), json::field("bytes", &P::bytes));
}

using ports::Built;
using ports::CachedBinary;
using ports::CacheHit;
using ports::CacheMiss;
using ports::reason;

// SHA-256 of a file as 64 lower-case hex digits, with the number of bytes read.
base::Result<std::pair<std::string, std::uint64_t>> sha256_file(const std::filesystem::path& path);

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms(std::chrono::system_clock::time_point now);

// The gate's records and signatures (`*.json`, `*.json.sig`) in `dir`; only regular files
// count, so a link in a checkout cannot bring a file from elsewhere into the artifacts.
Snapshot scan_records(const std::filesystem::path& dir);

class StdPorts {
 public:
  // `agent` is the agent's own environment, from which the engine children's is made.
  explicit StdPorts(config::BenchConfig config, io::env::Environment agent = {})
      : config_(std::move(config)), agent_(std::move(agent)) {}

  std::uint64_t now_ms() const;
  base::Result<bool> has_commit(const Sha& sha) const;
  base::Status fetch() const;
  // Whether a branch of the allowed remote contains the commit.
  base::Result<bool> published(const Sha& sha) const;
  // The detached worktree at the commit, reused when it is already there.
  base::Result<std::filesystem::path> worktree(const Sha& sha) const;
  base::Result<CachedBinary> cached_binary(const Sha& sha) const;
  // Builds the engine's server program at the commit in `worktree` and keeps it, with its
  // provenance, in the commit's build directory. A raised `cancel` stops the build tool's
  // group with TERM and, when it is still there after the cancel grace, with KILL.
  base::Result<Built> build(const Sha& sha, const std::filesystem::path& worktree,
                            const std::atomic<bool>& cancel) const;
  Snapshot record_state(const std::filesystem::path& worktree, std::string_view gate) const;
  // Copies the records that are new or changed since `before` into `out`, sorted by name.
  base::Result<std::vector<ArtifactMeta>> collect(const std::filesystem::path& worktree, std::string_view gate,
                                                  const Snapshot& before, const std::filesystem::path& out) const;

  std::filesystem::path build_dir(const Sha& sha) const { return config_.cache_dir / "build" / sha.str(); }

  // git -C <engine checkout> with the agent's environment; the status is not judged.
  base::Result<io::process::ProcessOutput> git(const std::vector<std::string>& args) const;
  // The same, a failure status as the error "git {args}: {stderr}"; the output trimmed.
  base::Result<std::string> git_text(const std::vector<std::string>& args) const;

 private:
  config::BenchConfig config_;
  io::env::Environment agent_;
};

// Writes the provenance in its stored form: pretty, no line feed at the end.
std::string to_file_text(const Provenance& p);

}  // namespace bench::ports_std
