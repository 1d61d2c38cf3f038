#pragma once
// The launch of one recipe on this machine as a detached container, straight through the
// docker client: what `run` does, and what the agent does for a launch it is asked for.
// Every check that can refuse the launch runs before anything is pulled, removed or
// started; warnings go to standard error and never stop it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/chain.hpp"
#include "core/docker/translate.hpp"
#include "core/hfcache.hpp"
#include "core/host.hpp"
#include "core/io/context.hpp"
#include "core/ports.hpp"
#include "core/recipe.hpp"

namespace launch {

// What is asked of one launch, as `run` takes it from its command line.
struct Request {
  std::string recipe;                // the recipe argument exactly as given
  std::vector<std::string> options;  // each "-o" text as typed, in order
  std::optional<std::uint16_t> port;
  std::optional<std::string> image;
  bool print = false;
  bool portable = false;
  bool no_rm = false;
  bool no_pull = false;
  std::optional<std::uint16_t> rank;
  std::optional<std::uint16_t> world_size;
  std::optional<std::string> master_addr;
  std::uint16_t master_port = ports::kMaster;
  bool operator==(const Request&) const = default;
};

// How long a fresh container must stay up before the launch counts as started.
inline constexpr std::chrono::seconds kSettle{3};

// The `-o KEY=VALUE` texts in order, then `--port`, as the user's layer of settings.
base::Result<chain::Layer> overrides(const std::vector<std::string>& options, std::optional<std::uint16_t> port);

// The rank placement of a multi-node launch; nothing for a single-node launch.
base::Result<std::optional<docker::translate::Placement>> placement(const Request& a);

// Up to three setting keys of the engine flag table close to `key`, nearest first.
std::vector<std::string> setting_suggestions(std::string_view key);

// The warning line (without its line end) for a setting no engine flag took. The value is
// echoed only when it is short and plain; anything else could be a secret.
std::string unapplied_warning(std::string_view key, std::string_view value);

// The caution for one `--flag value` pair of engine arguments on `accelerator`, if any.
std::optional<std::string> flag_caution(std::string_view flag, std::string_view value, std::string_view accelerator);
// Every caution over neighbouring engine arguments, in argument order.
std::vector<std::string> collect_cautions(const std::vector<std::string>& args, std::string_view accelerator);

// The low-space warning for the model cache directory, or nothing.
std::optional<std::string> free_space_warning(std::optional<std::uint64_t> free, const std::filesystem::path& dir);

// The error text for a model that is not ready in the cache; `typed` is the recipe
// argument exactly as given.
std::optional<std::string> cache_advice(hfcache::CacheState state, std::string_view typed, std::string_view model,
                                        const std::filesystem::path& hf_home);

// The word after the first `--port` among the engine arguments.
std::optional<std::string> engine_port(const std::vector<std::string>& args);
// Whether the engine reads its weights from a path instead of the model cache.
bool loads_from_path(const std::vector<std::string>& args);

// Waits `kSettle`, then asks docker for the recipe's containers. A text (the error) only
// when docker answered and listed none; when docker cannot tell, the container counts as
// running.
std::optional<std::string> confirm_running(io::context::HostContext& host, std::string_view recipe,
                                           std::string_view container);

// Everything after resolution: overrides, translation, warnings, then print or launch. The
// snapshot is the one captured at start; its error stops the launch only after the
// arguments are found sound.
base::Status launch(const Request& a, ::recipe::Recipe recipe, const base::Result<host::HostSnapshot>& snapshot,
                    io::context::HostContext& host);

}  // namespace launch
