#pragma once
// The standard ports of the job machine: the engine checkout (only git touches it), one
// detached worktree per commit and one build directory per commit under the cache
// directory, the verified-build cache with its provenance, the engine's own tools, the
// benchmark child (through `supervise`), and the records the engine's benchmark tool leaves
// under `.benchmarks/<gate>/` of a worktree. Everything here blocks (git, file I/O, child
// processes) and runs on the job machine's blocking thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/bench/config.hpp"
#include "agent/bench/ports.hpp"
#include "agent/bench/supervise.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "core/io/env.hpp"
#include "core/io/process.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/value.hpp"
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

// The engine's tools, run with exactly the children's environment (`child_env`), standard
// input the null device and both output streams captured: standard output (decoded
// leniently) when the tool exits 0, else "{program} {args}: {stderr}". A tool that cannot
// start gives "running {program} {args:?}" over the cause.
base::Result<std::string> run_tool(const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::filesystem::path& program, const std::vector<std::string>& args);

// The "id" of each object of a `benchmark list` array that has a string one, in order.
std::vector<std::string> gate_ids(const json::Value& list);
// The parameter names of a `benchmark show` schema: "params" (else "parameters"), each
// element's "key" (else "name") when it is a string.
std::vector<std::string> schema_param_names(const json::Value& schema);
// The keys, in the order given, that no name equals.
std::vector<std::string> missing_params(const std::vector<std::string>& keys, const std::vector<std::string>& names);

// "build exceeded 3600s".
base::Error build_exceeded_error(std::chrono::seconds limit);
// "copying {source} into the cache", over the cause.
base::Error copy_into_cache_error(const std::filesystem::path& source, base::Error cause);

// The URL without its user-info part ("https://user:token@host/x" → "https://host/x"), so
// that a credential kept in a remote's URL is never shown, sent or stored.
std::string strip_userinfo(std::string_view url);
// Every URL in a text (git's messages name the remote's) with its user-info stripped.
std::string redact_urls(std::string_view text);

class StdPorts final : public ports::Ports {
 public:
  // `agent` is the agent's own environment, from which the engine children's is made.
  explicit StdPorts(config::BenchConfig config, io::env::Environment agent = {})
      : config_(std::move(config)),
        agent_(std::move(agent)),
        grace_(std::chrono::seconds(config_.cancel_grace_s)) {}

  std::uint64_t now_ms() override;
  base::Result<bool> has_commit(const Sha& sha) override;
  base::Status fetch() override;
  // Whether a branch of the allowed remote contains the commit.
  base::Result<bool> published(const Sha& sha) override;
  // The detached worktree at the commit, reused when it is already there.
  base::Result<std::filesystem::path> worktree(const Sha& sha) override;
  base::Result<CachedBinary> cached_binary(const Sha& sha) override;
  // Builds the engine's server program at the commit in `worktree` and keeps it, with its
  // provenance, in the commit's build directory. A raised `cancel` stops the build tool's
  // group with TERM and, when it is still there after the cancel grace, with KILL.
  base::Result<Built> build(const Sha& sha, const std::filesystem::path& worktree,
                            const ports::CancelFlag& cancel) override;
  base::Result<bool> ensure_recipes(const std::filesystem::path& engine) override;
  base::Result<std::vector<std::string>> known_gates(const std::filesystem::path& engine) override;
  base::Result<std::vector<std::string>> bad_params(const std::filesystem::path& engine, std::string_view gate,
                                                    const std::vector<std::string>& keys) override;
  base::Result<ports::Spawned> spawn(const ports::ChildSpec& spec) override;
  base::Result<ports::WaitEnd> wait(const ports::Spawned& child, const ports::ChildSpec& spec,
                                    const ports::CancelFlag& cancel, const ports::OnEvent& on_event) override;
  void kill(const ports::Spawned& child) override;
  base::Result<Snapshot> record_state(const std::filesystem::path& worktree, std::string_view gate) override;
  // Copies the records that are new or changed since `before` into `out`, sorted by name.
  base::Result<std::vector<ArtifactMeta>> collect(const std::filesystem::path& worktree, std::string_view gate,
                                                  const Snapshot& before, const std::filesystem::path& out) override;

  std::filesystem::path build_dir(const Sha& sha) const { return config_.cache_dir / "build" / sha.str(); }
  std::filesystem::path worktree_dir(const Sha& sha) const { return config_.cache_dir / "worktrees" / sha.str(); }

  // Removes a worktree through git, so that git forgets it as well as its directory, then
  // deletes what is left and prunes registrations whose directory went. Best effort.
  void remove_worktree(const std::filesystem::path& dir);
  // The allowed remote's URL with any credential stripped; nothing when git has none.
  std::optional<std::string> remote_url();

  // git -C <engine checkout> with the agent's environment; the status is not judged.
  base::Result<io::process::ProcessOutput> git(const std::vector<std::string>& args) const;
  // The same, a failure status as the error "git {args}: {stderr}"; the output trimmed.
  base::Result<std::string> git_text(const std::vector<std::string>& args) const;

  // How long a stopped child may take before KILL follows TERM.
  void set_grace(std::chrono::milliseconds grace) { grace_ = grace; }

 private:
  config::BenchConfig config_;
  io::env::Environment agent_;
  std::chrono::milliseconds grace_;
  supervise::Children children_;
};

// Writes the provenance in its stored form: pretty, no line feed at the end.
std::string to_file_text(const Provenance& p);

// `["a", "b"]`: the arguments as a list of quoted texts, as the ports' errors show them.
std::string debug_list(const std::vector<std::string>& args);

}  // namespace bench::ports_std
