#include "cli/commands/agent.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/daemon/banner.hpp"
#include "agent/daemon/startup.hpp"
#include "agent/discovery/mdns.hpp"
#include "agent/runtime/allocator.hpp"
#include "cli/commands/doctor.hpp"
#include "core/config.hpp"
#include "core/discovery.hpp"
#include "core/host.hpp"
#include "core/platform.hpp"
#include "core/registry/configured.hpp"

namespace commands::agent {

namespace daemon = ::agent::daemon;

namespace {

// Tests shorten the dialler's pauses to see a long outage in moments: "FIRST,LONGEST", whole
// seconds. Unset: the dialler's own.
constexpr const char* kDialPauses = "CORVANECTL_DIAL_PAUSES";

base::Result<std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>>> dial_pauses(
    const io::env::Environment& env) {
  auto given = env.raw(kDialPauses);
  if (!given) return std::nullopt;
  auto seconds = [](std::string_view digits) -> std::optional<std::chrono::seconds> {
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return std::chrono::seconds(std::stol(std::string(digits)));
  };
  const auto comma = given->find(',');
  auto first = seconds(std::string_view(*given).substr(0, comma));
  auto longest = comma == std::string::npos ? std::nullopt : seconds(std::string_view(*given).substr(comma + 1));
  if (!first || !longest || first->count() < 1 || *longest < *first)
    return base::fail(base::Error::format(
        "the variable {} must be two whole numbers of seconds, the first pause and the longest, the first at "
        "least 1 (\"5,600\"); unset it or correct it",
        kDialPauses));
  return std::pair{*first, *longest};
}

}  // namespace

base::Status run(const Context& ctx, const args::AgentRunArgs& args) {
  runtime::restart_with_small_thread_caches();
  // The agent idles for weeks with a handful of threads that mostly wait. glibc gives each
  // thread that allocates an arena of its own, whose touched pages stay resident for good;
  // one arena shared by all serves a load this light.
  mallopt(M_ARENA_MAX, 1);
  const auto pauses = BASE_TRY(dial_pauses(ctx.host.env()));
  const daemon::RunOptions options{.port = args.port,
                                   .peer_port = args.peer_port,
                                   .dev_origins = args.dev_origins,
                                   .client = args.client,
                                   .no_discovery = args.no_discovery,
                                   .no_browser = args.no_browser,
                                   .log_file = args.log_file,
                                   .dial_pauses = pauses};
  daemon::Hooks hooks;
  hooks.state_dir = [&ctx]() -> base::Result<std::filesystem::path> {
    auto dir = BASE_TRY(ctx.config_dir);
    BASE_TRY(config::ensure_config_dir(dir));
    return dir;
  };
  hooks.registries = [&ctx]() -> base::Result<::registry::RegistrySet> {
    return ::registry::RegistrySet{BASE_TRY(::registry::configured::load(ctx.host.shared_files(), ctx.config_dir))};
  };
  hooks.host_snapshot = [&ctx] { return host::capture(ctx.host.env(), ctx.host.user()); };
  hooks.cluster_line = [](const base::Result<std::vector<fleet::NodeAddress>>& found) {
    if (!found) return doctor::cluster_address_summary(doctor::InterfacesUnreadable{found.error().alternate()});
    if (found->empty()) return doctor::cluster_address_summary(doctor::NoUsableLink{});
    const auto& best = found->front();
    return doctor::cluster_address_summary(doctor::ClusterAddress{best.addr, std::string(daemon::link_label(best.class_))});
  };
  hooks.credentials = std::make_shared<daemon::StdCredentials>();
  // The host's runner, which lives as long as the process's context.
  hooks.runner = io::process::SharedProcessRunner(io::process::SharedProcessRunner(), &ctx.host.processes());
  hooks.machine = &ctx.host;
  // The entry's reader, alive as long as the process's context; without one the agent starts
  // with its interfaces unread.
  if (ctx.interfaces) hooks.fabric = std::shared_ptr<fabric::FabricProvider>(std::shared_ptr<void>(), ctx.interfaces);
  hooks.files = ctx.host.shared_files();
  hooks.display_name = [&ctx] { return discovery::local_display_name(ctx.host.env()); };
  hooks.disk_path = [&ctx]() -> std::filesystem::path {
    // Without a home there is no cache directory; the root's free space still says something.
    auto base = platform::cache_base(ctx.host.env());
    return base ? *base / "corvanectl" : std::filesystem::path("/");
  };
  hooks.stderr_is_terminal = [] { return ::isatty(STDERR_FILENO) == 1; };
  hooks.discovery = [](const runtime::Executor& ex) -> base::Result<daemon::Discovery> {
    std::shared_ptr<discovery::mdns::MdnsDiscovery> found = BASE_TRY(discovery::mdns::MdnsDiscovery::create(ex));
    return daemon::Discovery{found, found, found->waiting_for_network()};
  };
  return daemon::run(options, hooks);
}

}  // namespace commands::agent
