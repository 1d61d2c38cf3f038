#include "cli/commands/agent.hpp"

#include <malloc.h>
#include <unistd.h>

#include <memory>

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

base::Status run(const Context& ctx, const args::AgentRunArgs& args) {
  runtime::restart_without_thread_caches();
  // The agent idles for weeks with a handful of threads that mostly wait. glibc gives each
  // thread that allocates an arena of its own, whose touched pages stay resident for good;
  // one arena shared by all serves a load this light.
  mallopt(M_ARENA_MAX, 1);
  const daemon::RunOptions options{.port = args.port,
                                   .peer_port = args.peer_port,
                                   .dev_origins = args.dev_origins,
                                   .client = args.client,
                                   .no_discovery = args.no_discovery,
                                   .no_browser = args.no_browser,
                                   .log_file = args.log_file};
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
    return daemon::Discovery{found, found};
  };
  return daemon::run(options, hooks);
}

}  // namespace commands::agent
