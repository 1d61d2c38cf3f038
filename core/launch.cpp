/*
 * Turns a recipe and the user's options into one `docker run`, and refuses or warns before
 * anything on the machine changes. `launch` drives the rest: image, options and rank placement are
 * checked first, then the recipe is translated into a docker command that the later steps work
 * from. Warnings go to the error stream, and a print request ends there. Otherwise the cache
 * check, pull, removal of the old container, run and settling wait follow in that order, and the
 * report is written only at the end. The helpers share no state; several return an empty optional
 * for "nothing to say".
 */
#include "core/launch.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/floats.hpp"
#include "base/text.hpp"
#include "core/diskspace.hpp"
#include "core/docker/collective.hpp"
#include "core/docker/identity.hpp"
#include "core/docker/profile.hpp"
#include "core/flags.hpp"
#include "core/nearest.hpp"
#include "core/scalar.hpp"
#include "core/settings.hpp"
#include "core/settings/caution.hpp"
#include "core/telemetry.hpp"

namespace launch {

namespace {

// Used only for the endpoint line of the report, when the translated command carries no `--port`;
// it is not passed to the engine.
constexpr std::string_view kDefaultPort = "8888";
constexpr std::size_t kShownValueBytes = 16;

// Decides whether a warning may echo a value: `0.85` passes, while `True` fails on its capital and
// `/data/x` on its slash. Bytes of non-ASCII characters fall outside the ranges whether `char` is
// signed or not.
bool plain_value(std::string_view v) {
  if (v.empty() || v.size() > kShownValueBytes) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Error failure(std::string text) { return base::Error(std::move(text)); }

// A recipe's own image is refused when blank or dash-led; the one typed in its place must
// meet the same rules, or docker would run nothing or read the image as one of its options.
base::Status check_image(std::string_view image) {
  // The rules are applied to the trimmed text, so spaces alone count as empty and ` -it` is
  // refused just like `-it`. The empty test must stay first, because `front` needs at least one
  // character.
  std::string_view rest = base::text::trim(image);
  if (rest.empty())
    return base::fail(failure("--image needs an image name; an empty one leaves docker nothing to run"));
  if (rest.front() == '-') {
    return base::fail(failure(
        fmt::format("--image `{}` starts with `-`, so docker would read it as an option rather than an image", image)));
  }
  return {};
}

}  // namespace

base::Result<chain::Layer> overrides(const std::vector<std::string>& options, std::optional<std::uint16_t> port) {
  chain::Layer layer;
  for (const std::string& text : options) {
    // Splits at the first `=`, so the value may hold more of them: `a=b=c` gives key `a` and value
    // `b=c`. Only the key is trimmed here; the value goes to `from_text` with its spaces.
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return base::fail(failure(fmt::format("expected KEY=VALUE, got `{}`", text)));
    std::string key(base::text::trim(std::string_view(text).substr(0, eq)));
    if (key.empty()) return base::fail(failure(fmt::format("empty key in `{}`", text)));
    scalar::ScalarValue value = scalar::ScalarValue::from_text(std::string_view(text).substr(eq + 1));
    if (auto checked = settings::check_override(key, value); !checked.ok())
      return base::fail(settings::to_error(checked.error()));
    // Keys are compared after trimming, so `a=1` and ` a=2` clash. The test has to come before
    // `key` is moved from, since the error text still needs it.
    if (layer.contains(key)) return base::fail(failure(fmt::format("`{}` was given more than once", key)));
    layer.emplace(std::move(key), std::move(value));
  }
  if (port) {
    // Both spellings of the port end up under the same key, so the clash can be seen only once all
    // options are in. This number skips `check_override`; its 16-bit type bounds it.
    if (layer.contains("port"))
      return base::fail(failure("port was given both as `--port` and as `-o port=...`; use one"));
    layer.emplace("port", scalar::ScalarValue::Int(*port));
  }
  return layer;
}

base::Result<std::optional<docker::translate::Placement>> placement(const Request& a) {
  constexpr std::string_view kTogether = "--rank, --world-size and --master-addr must be given together";
  if (!a.rank) {
    // Without a rank, either of the other two is a half-given multi-node launch, refused rather
    // than run as a single node. `master_port` takes no part: it has a default, so it cannot show
    // whether it was given.
    if (a.world_size || a.master_addr) return base::fail(failure(std::string(kTogether)));
    return std::optional<docker::translate::Placement>();
  }
  if (!a.world_size || !a.master_addr) return base::fail(failure(std::string(kTogether)));
  if (*a.world_size < 2) return base::fail(failure("--world-size must be at least 2 for a multi-node launch"));
  // Ranks count from 0: with a world size of 2, ranks 0 and 1 pass and 2 is refused.
  if (*a.rank >= *a.world_size)
    return base::fail(failure(fmt::format("--rank {} is out of range for --world-size {}", *a.rank, *a.world_size)));
  return std::optional<docker::translate::Placement>(docker::translate::Placement{
      .master_addr = *a.master_addr, .rank = *a.rank, .world_size = *a.world_size, .master_port = a.master_port});
}

std::vector<std::string> setting_suggestions(std::string_view key) {
  std::vector<std::string_view> keys;
  for (const flags::FlagRow& row : flags::table()) keys.push_back(row.key);
  return nearest::closest(key, keys);
}

std::string unapplied_warning(std::string_view key, std::string_view value) {
  // People copy flag names from the engine's documentation with their dashes intact.
  std::string underscored(key);
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  // Looked up as typed first, then with dashes as underscores, so `some-flag` also finds a flag
  // listed as `some_flag`. Near-miss suggestions are made only when both lookups fail.
  auto setting = flags::key_for_flag_spelling(key);
  if (!setting) setting = flags::key_for_flag_spelling(underscored);
  std::string hint;
  if (setting)
    hint = fmt::format(". That is the engine's flag name; the setting key is `{}`", *setting);
  else
    hint = nearest::did_you_mean(setting_suggestions(key));
  return fmt::format("warning: `{}` is not a setting this version understands; it will NOT be applied (value: {}){}",
                     key, plain_value(value) ? value : std::string_view("withheld"), hint);
}

std::optional<std::string> flag_caution(std::string_view flag, std::string_view value,
                                        std::string_view accelerator) {
  // Turns `--some-flag` into the key `some_flag` that `caution` is asked about. A word without
  // leading dashes, or a value that does not read as a number, yields nothing, which lets
  // `collect_cautions` offer any pair of neighbours.
  if (flag.size() < 2 || !flag.starts_with("--")) return std::nullopt;
  std::string key(flag.substr(2));
  for (char& c : key)
    if (c == '-') c = '_';
  auto number = base::floats::read(value);
  if (!number) return std::nullopt;
  return settings::caution::caution(key, accelerator, *number);
}

std::vector<std::string> collect_cautions(const std::vector<std::string>& args, std::string_view accelerator) {
  std::vector<std::string> out;
  // Pairs each word with the next without knowing which ones are flags. The bound `i + 1 < size`
  // also holds for an empty list, where `size - 1` would wrap to a huge number.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (auto c = flag_caution(args[i], args[i + 1], accelerator)) out.push_back(std::move(*c));
  return out;
}

std::optional<std::string> free_space_warning(std::optional<std::uint64_t> free, const std::filesystem::path& dir) {
  // Unknown free space gives no warning, and neither does exactly `kLowSpace`; one byte less does.
  if (!free || *free >= diskspace::kLowSpace) return std::nullopt;
  return "warning: " + diskspace::low_space_text(*free, dir.string());
}

std::optional<std::string> cache_advice(hfcache::CacheState state, std::string_view typed, std::string_view model,
                                        const std::filesystem::path& hf_home) {
  switch (state) {
    case hfcache::CacheState::Present:
      return std::nullopt;
    case hfcache::CacheState::Absent:
      return fmt::format(
          "`{0}` needs the model `{1}`, which is not in {2}.\nThe launch runs offline, so it cannot download it. "
          "Fetch it first:\n    hf download {1}",
          typed, model, hf_home.string());
    case hfcache::CacheState::Incomplete:
      return fmt::format(
          "`{0}` needs the model `{1}`. Its cache directory exists in {2}, but holds no weight files — only "
          "metadata, which is what an interrupted or metadata-only download leaves behind.\nThe launch runs offline, "
          "so it cannot fetch the rest. Complete it with:\n    hf download {1}",
          typed, model, hf_home.string());
  }
  return std::nullopt;
}

std::optional<std::string> engine_port(const std::vector<std::string>& args) {
  // Stops one short of the end, so a trailing `--port` with no word after it counts as no port.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port") return args[i + 1];
  return std::nullopt;
}

bool loads_from_path(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--model-from-path") return true;
  return false;
}

std::optional<std::string> confirm_running(io::context::HostContext& host, std::string_view recipe,
                                           std::string_view container) {
  host.sleep(kSettle);
  // `docker ps` without `-a` lists running containers only, and `-q` prints bare ids, so blank
  // output means that none of this recipe's containers is up. `ps->code` and the output may be
  // read only once `ps.ok()` holds.
  auto ps = host.processes().run({"docker", "ps", "-q", "--filter", docker::identity::recipe_filter(recipe)});
  if (!ps.ok() || ps->code != 0 || !base::text::trim(ps->stdout).empty()) return std::nullopt;
  return fmt::format(
      "`{0}` started and then exited within {1}s.\nThat is the container failing at load rather than the launch "
      "failing: docker accepted it, and the engine stopped afterwards.\nIts logs are already gone, because the launch "
      "runs with `--rm`. Re-run keeping the container so they survive:\n    corvanectl run {2} --no-rm\nthen read "
      "them with `corvanectl logs {2}`. The usual causes are an image with no kernel target for this checkpoint, a KV "
      "dtype the engine refuses, and not enough memory.",
      container, kSettle.count(), recipe);
}

base::Status launch(const Request& a, ::recipe::Recipe recipe, const base::Result<host::HostSnapshot>& snapshot,
                    io::context::HostContext& host) {
  if (a.image) {
    BASE_TRY(check_image(*a.image));
    // `recipe` is this call's own copy, so the caller's keeps its image. The swap has to precede
    // translation, which reads the recipe.
    recipe.container = *a.image;
  }
  chain::Layer user = BASE_TRY(overrides(a.options, a.port));
  std::optional<docker::translate::Placement> rank = BASE_TRY(placement(a));
  if (!snapshot) return base::fail(snapshot.error());
  const host::HostSnapshot& snap = *snapshot;

  const docker::profile::NvidiaDevices devices;
  const docker::collective::NcclRoce collective;
  const docker::translate::TranslateContext ctx{docker::translate::ROOTLESS_V1, devices, collective};
  auto translated = docker::translate::translate(recipe, user, chain::Layer{}, snap, rank, ctx);
  if (!translated.ok()) return base::fail(docker::translate::to_error(translated.error()));
  docker::command::DockerCommand cmd = std::move(translated).value();
  if (a.no_rm) cmd.remove = false;

  for (const auto& [key, value] : cmd.unmapped) host.err(unapplied_warning(key, value) + "\n");
  if (!cmd.unknown_keys.empty()) {
    host.err(fmt::format("warning: recipe has unrecognised top-level keys, ignored: {}\n",
                         fmt::join(cmd.unknown_keys, ", ")));
  }
  // Without an accelerator name the cautions are skipped. The scan covers the translated engine
  // arguments, not just the options typed by the user.
  if (auto gpu = telemetry::accelerator_name(host.processes()); gpu && !gpu->empty()) {
    for (const std::string& c : collect_cautions(cmd.command, *gpu)) host.err("warning: " + c + "\n");
  }
  const std::filesystem::path hf_home = snap.hf_home;
  if (auto w = free_space_warning(host.free_bytes(hf_home), hf_home)) host.err(*w + "\n");

  // Returning here, ahead of the cache check, lets a command be printed for a model that is not
  // downloaded yet. The command alone goes to `out`, so it can be piped while warnings go to
  // `err`.
  if (a.print) {
    host.out((a.portable ? cmd.display_portable(snap.home, "$HOME") : cmd.display()) + "\n");
    return {};
  }

  // An engine that loads from a path does not need the model in the cache, so an absent one must
  // not stop it. When `hub_dir` yields no directory the check is skipped too.
  if (!loads_from_path(cmd.command)) {
    if (auto dir = hfcache::hub_dir(hf_home, recipe.model)) {
      if (auto advice = cache_advice(hfcache::cache_state(*dir), a.recipe, recipe.model, hf_home))
        return base::fail(failure(std::move(*advice)));
    }
  }

  if (!a.no_pull) {
    host.err(fmt::format("pulling {} ...\n", cmd.image));
    // `BASE_TRY` covers docker that could not be run; a non-zero status means it ran and the pull
    // failed. Either way the launch ends before the earlier container is removed.
    int status = BASE_TRY(host.processes().run_streaming({"docker", "pull", cmd.image}));
    if (status != 0) return base::fail(failure(fmt::format("`docker pull {}` failed with status {}", cmd.image, status)));
  }

  // An earlier launch of the same recipe holds the name; whether there was one does not matter.
  (void)host.processes().run({"docker", "rm", "-f", cmd.name});

  // Output is captured here rather than streamed, so that docker's own message can go into the
  // error below.
  io::process::ProcessOutput started = BASE_TRY(host.processes().run(cmd.to_argv()));
  if (started.code != 0) {
    return base::fail(failure(
        fmt::format("`docker run` failed with status {}:\n{}", started.code, base::text::trim(started.stderr))));
  }

  // Read from the translated arguments rather than `a.port`, since the port can also come from `-o
  // port=...`.
  std::string port = engine_port(cmd.command).value_or(std::string(kDefaultPort));
  if (auto gone = confirm_running(host, recipe.name, cmd.name))
    return base::fail(failure(std::move(*gone)));

  std::string report = fmt::format("started {}\n", cmd.name);
  // Port 0 conventionally asks the system to pick a free port, so there is no known address to
  // print.
  if (port != "0") report += fmt::format("endpoint: http://localhost:{}/v1\n", port);
  report += fmt::format("logs:     corvanectl logs {} --follow\n", recipe.name);
  report += fmt::format("stop:     corvanectl stop {}\n", recipe.name);
  host.out(report);
  return {};
}

}  // namespace launch
