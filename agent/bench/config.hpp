#pragma once
// `bench.yaml`: what makes a node a bench host. Loaded once at agent start and read-only
// afterwards; a missing file leaves bench jobs off with a reason the node reports to peers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "core/io/env.hpp"
#include "core/io/fs.hpp"

namespace bench::config {

// The keys of `bench.yaml`, in the order an unknown key's message lists them.
inline constexpr std::string_view kKeys[] = {
    "corvane_repo", "corvane_home", "hardware", "env", "cache_dir", "allowed_remote",
    "allow_unpublished_shas", "queue_depth", "max_run_s", "build_timeout_s", "stall_timeout_s",
    "cancel_grace_s", "min_free_fraction", "min_free_disk_bytes", "keep_builds", "retain_jobs",
    "retain_days", "sync_recipes", "serve_reuse", "serve_release_after_s", "collect_extra",
};

struct BenchConfig {
  std::filesystem::path corvane_repo;
  std::filesystem::path corvane_home;
  std::string hardware;
  std::map<std::string, std::string> env;
  std::filesystem::path cache_dir;
  std::string allowed_remote = "origin";
  bool allow_unpublished_shas = false;
  std::uint32_t queue_depth = 2;
  std::uint32_t max_run_s = 10800;
  std::uint32_t build_timeout_s = 3600;
  std::uint32_t stall_timeout_s = 1800;
  std::uint32_t cancel_grace_s = 30;
  double min_free_fraction = 0.85;
  std::uint64_t min_free_disk_bytes = 21474836480ULL;  // 20 GiB
  std::uint32_t keep_builds = 5;
  std::uint32_t retain_jobs = 50;
  std::uint32_t retain_days = 7;
  bool sync_recipes = true;
  bool serve_reuse = false;
  std::uint32_t serve_release_after_s = 600;
  std::vector<std::string> collect_extra;

  // The file's content read strictly: unknown, repeated, missing and mistyped keys are
  // refused with the reader's message (a `yaml::to_string` text).
  static base::Result<BenchConfig, std::string> parse(std::string_view text);

  // Bench jobs are off because the file is missing; the reason names the full path.
  struct Disabled {
    std::string reason;
  };
  // Reads, parses and validates `bench.yaml` in the state directory.
  static base::Result<std::variant<BenchConfig, Disabled>> load(io::fs::FileSystem& files,
                                                                const std::filesystem::path& state_dir);

  // The first rule the content breaks, as the operator's sentence; nothing when usable.
  std::optional<std::string> validate() const;

  // The complete environment of an engine child, built from the agent's environment and
  // applied in order over an empty one: a later pair replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> child_env(const io::env::Environment& agent) const;

  bool operator==(const BenchConfig&) const = default;
};

}  // namespace bench::config
