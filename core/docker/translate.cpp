/*
 * Turns a recipe, its setting layers, a host snapshot and an optional placement into one docker
 * command value, or returns the first reason to refuse. The layers are merged and checked, then
 * `flags::render` makes the engine's words from them, and a placement adds the rank and rendezvous
 * words. The environment is built in steps in which a later entry replaces an earlier one of the
 * same key. The command is filled in only after the last check, so a refusal leaves nothing half
 * built.
 */
#include "core/docker/translate.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "core/docker/identity.hpp"

namespace docker::translate {

namespace {

// Used both as the mount target and as `HF_HOME`; the two must agree, or the engine would look for
// its cache outside the mounted directory.
constexpr std::string_view kCacheMount = "/cache/huggingface";

// The only host variables a recipe's environment may refer to: a recipe from a registry
// must not be able to copy anything else of the host into the container.
constexpr std::array<std::string_view, 6> kProxyVars = {"NO_PROXY",   "no_proxy",   "HTTPS_PROXY",
                                                        "https_proxy", "HTTP_PROXY", "http_proxy"};

constexpr std::array<std::string_view, 2> kOfflineKeys = {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"};

// The variable a `-e KEY=VALUE` word actually sets: the text up to the first `=`, or up
// to a NUL, where the argument vector ends the word.
std::string_view effective_name(std::string_view key) {
  // `find` gives npos for a character that is absent, so the smaller index wins and a plain key
  // comes back whole. A recipe key `HF_HUB_OFFLINE=0` yields `HF_HUB_OFFLINE` and is therefore
  // caught by the offline check in `translate`.
  return key.substr(0, std::min(key.find('='), key.find('\0')));
}

// `inet_pton` reads numeric addresses only and looks nothing up, so a host name is refused. The 16
// bytes fit an IPv6 address, the larger of the two results.
bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::vector<std::string> strings(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

}  // namespace

std::string to_string(const TranslateError& e) {
  // Each alternative has its own lambda, so a new kind of error does not compile until it is given
  // a message here.
  return std::visit(
      base::Overload{
          [](const TranslateError::NotLaunchable& v) { return fmt::format("{}: {}", v.name, recipe::to_string(v.source)); },
          [](const TranslateError::EgressOverride& v) {
            return fmt::format(
                "{}: a recipe may not set {}. Offline-by-default is the operator's policy, not the recipe's — a recipe "
                "that could flip it could also decide, silently, that this launch may reach the network",
                v.name, v.key);
          },
          [](const TranslateError::AliasConflict& v) { return fmt::format("{}: {}", v.name, flags::to_string(v.source)); },
          [](const TranslateError::NodeCountMismatch& v) {
            return fmt::format(
                "{}: recipe requires {} nodes but placement supplies {}. Launching it on fewer would silently serve a "
                "different model than the recipe describes.",
                v.name, v.required, v.supplied);
          },
          [](const TranslateError::BadRendezvousAddress& v) {
            return fmt::format(
                "{}: rendezvous address {} is not an IP address. The head chooses it from addresses this fleet "
                "actually reported, so anything else means the plan did not come from where it claims.",
                v.name, v.addr);
          },
      },
      e.detail);
}

base::Error to_error(const TranslateError& e) { return base::Error(to_string(e)); }

base::Result<command::DockerCommand, TranslateError> translate(const recipe::Recipe& recipe,
                                                               const chain::Layer& overrides,
                                                               const chain::Layer& base,
                                                               const host::HostSnapshot& host,
                                                               const std::optional<Placement>& placement,
                                                               const TranslateContext& ctx) {
  using E = TranslateError;
  if (auto ok = recipe.launchable(); !ok) return base::fail(E{E::NotLaunchable{recipe.name, ok.error()}});

  // A launch without a placement counts as one node, so a recipe with `min_nodes` 2 is refused
  // when started alone. More nodes than the minimum are accepted.
  std::uint32_t supplied = placement ? placement->world_size : 1;
  if (supplied < recipe.min_nodes) return base::fail(E{E::NodeCountMismatch{recipe.name, recipe.min_nodes, supplied}});

  auto config = chain::ResolvedConfig::resolve(recipe.defaults, base, overrides);
  // Checked on the merged settings, since the two aliases may come from different layers, and
  // before rendering, which would put the flag on the line twice.
  if (auto ok = flags::validate_no_alias_conflict(config); !ok)
    return base::fail(E{E::AliasConflict{recipe.name, ok.error()}});

  // A rank other than the head serves nothing itself, so it never takes the launch's port.
  const bool follower = placement && placement->rank != 0;
  static constexpr std::array<std::string_view, 1> kPortOnly = {"port"};
  // Skipping `port` for a follower drops a configured port without reporting it as unmapped; the
  // follower's own `--port 0` is added below.
  flags::Rendered rendered =
      flags::render(config, follower ? std::span<const std::string_view>(kPortOnly) : std::span<const std::string_view>());

  std::vector<std::string> engine = {"cor", "serve", recipe.model};
  engine.insert(engine.end(), rendered.words.begin(), rendered.words.end());
  if (placement) {
    if (follower) {
      engine.push_back("--port");
      engine.push_back("0");
    }
    // For rank 1 of 2 the words added so far read `--port 0 --rank 1 --world-size 2`; the head
    // gets no `--port 0` and keeps the port rendered from its settings.
    engine.push_back("--rank");
    engine.push_back(std::to_string(placement->rank));
    engine.push_back("--world-size");
    engine.push_back(std::to_string(placement->world_size));
    if (!is_ip_address(placement->master_addr))
      return base::fail(E{E::BadRendezvousAddress{recipe.name, placement->master_addr}});
    engine.push_back("--master-addr");
    engine.push_back(placement->master_addr);
    engine.push_back("--master-port");
    engine.push_back(std::to_string(placement->master_port));
  }

  std::map<std::string, std::string> env = {
      {"HF_HUB_OFFLINE", "1"},
      {"TRANSFORMERS_OFFLINE", "1"},
      {"HF_HOME", std::string(kCacheMount)},
  };
  if (placement)
    for (auto& [k, v] : ctx.collective.cluster_env()) env.insert_or_assign(k, v);
  // Recipe values are expanded against this reduced snapshot, not against `host`, so a reference
  // to a variable outside `kProxyVars` finds no host value here.
  host::HostSnapshot proxies;
  for (auto name : kProxyVars)
    if (auto it = host.vars.find(std::string(name)); it != host.vars.end()) proxies.vars.insert(*it);
  for (const auto& [key, value] : recipe.env) {
    // The value is not looked at: a recipe that sets an offline key to `1` is refused as well.
    for (auto offline : kOfflineKeys)
      if (effective_name(key) == offline) return base::fail(E{E::EgressOverride{recipe.name, key}});
    env.insert_or_assign(key, proxies.expand(value));
  }

  command::DockerCommand cmd;
  cmd.detach = true;
  if (ctx.policy.entrypoint) cmd.entrypoint = std::string(*ctx.policy.entrypoint);
  cmd.privileged = ctx.policy.privileged;
  cmd.device_flags = ctx.devices.docker_flags();
  cmd.ipc = ctx.policy.ipc;
  cmd.shm_size = ctx.policy.shm_size;
  cmd.network = ctx.policy.network;
  cmd.user = host.user;
  cmd.security_opts = strings(ctx.policy.security_opts);
  cmd.cap_add = strings(ctx.policy.cap_add);
  cmd.ulimits = strings(ctx.policy.ulimits);
  cmd.devices = strings(ctx.policy.devices);
  // Ranks of one launch share the recipe label, so one `recipe_filter` finds them, while the rank
  // suffix keeps their names apart.
  cmd.labels = identity::labels(recipe.name);
  cmd.remove = true;
  cmd.name = identity::container_name(recipe.name, placement ? std::optional(placement->rank) : std::nullopt);
  cmd.env = std::move(env);
  cmd.volumes = {{host.hf_home, std::string(kCacheMount)}};
  cmd.image = recipe.container;
  cmd.command = std::move(engine);
  // Settings without a flag and unknown recipe keys do not stop the launch; they travel with the
  // command so that the caller can report them.
  cmd.unmapped = std::move(rendered.unmapped);
  cmd.unknown_keys = recipe.unknown_keys;
  return cmd;
}

}  // namespace docker::translate
