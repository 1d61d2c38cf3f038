#include "cli/dispatch.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/fabric/linux.hpp"
#include "cli/commands/agent.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/recipe.hpp"
#include "cli/commands/registry.hpp"
#include "cli/commands/run.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/unavailable.hpp"
#include "cli/doctor.hpp"
#include "base/overload.hpp"

namespace dispatch {

namespace {

using C = args::CliCommand;
using commands::unavailable;

base::Status recipe(const commands::Context& ctx, args::RecipeCommand c) {
  using R = args::RecipeCommand;
  return std::visit(base::Overload{
                        [&](const R::List& c) { return commands::recipe::list(ctx, c.args); },
                        [&](const R::Show& c) { return commands::recipe::show(ctx, c.args); },
                        [&](const R::Search& c) { return commands::recipe::search(ctx, c.args); },
                    },
                    std::move(c.value));
}

base::Status registry(const commands::Context& ctx, args::RegistryCommand c) {
  using R = args::RegistryCommand;
  return std::visit(base::Overload{
                        [&](R::List) { return commands::registry::list(ctx); },
                        [&](const R::Add& c) { return commands::registry::add(ctx, c.args); },
                        [&](const R::Remove& c) { return commands::registry::remove(ctx, c.args); },
                        [&](const R::Update& c) { return commands::registry::update(ctx, c.args); },
                    },
                    std::move(c.value));
}

base::Status agent(const commands::Context& ctx, args::AgentCommand c) {
  using A = args::AgentCommand;
  return std::visit(base::Overload{
                        [&](const A::Run& r) { return commands::agent::run(ctx, r.args); },
                        [](A::Token) { return unavailable("agent token"); },
                        [](A::Status) { return unavailable("agent status"); },
                        [](A::Pair) { return unavailable("agent pair"); },
                        [&](const A::Install& i) { return commands::service::install(ctx, i.args); },
                        [&](A::Uninstall) { return commands::service::uninstall(ctx); },
                    },
                    std::move(c.value));
}

base::Status peer(args::PeerCommand c) {
  using P = args::PeerCommand;
  return std::visit(base::Overload{
                        [](P::List) { return unavailable("peer list"); },
                        [](P::Add) { return unavailable("peer add"); },
                        [](P::Remove) { return unavailable("peer remove"); },
                        [](P::GrantControl) { return unavailable("peer grant-control"); },
                        [](P::RevokeControl) { return unavailable("peer revoke-control"); },
                        [](P::GrantBench) { return unavailable("peer grant-bench"); },
                        [](P::RevokeBench) { return unavailable("peer revoke-bench"); },
                    },
                    std::move(c.value));
}

base::Status run_doctor(const commands::Context& ctx) {
  fabric::linux::LinuxFabric interfaces;
  return doctor::run(ctx, doctor::Probes{interfaces});
}

}  // namespace

base::Status dispatch(const commands::Context& ctx, args::CliCommand command) {
  // One row per command. The top-level list, show and search reach the handlers of
  // the recipe subcommands of the same names.
  return std::visit(base::Overload{
                        [&](C::Recipe c) { return recipe(ctx, std::move(c.command)); },
                        [&](const C::List& c) { return commands::recipe::list(ctx, c.args); },
                        [&](const C::Show& c) { return commands::recipe::show(ctx, c.args); },
                        [&](const C::Search& c) { return commands::recipe::search(ctx, c.args); },
                        [&](const C::Run& c) { return commands::run::run(ctx, c.args); },
                        [&](const C::Stop& c) { return commands::status::stop(ctx, c.args); },
                        [&](const C::Logs& c) { return commands::status::logs(ctx, c.args); },
                        [&](C::Status) { return commands::status::status(ctx); },
                        [&](C::Registry c) { return registry(ctx, std::move(c.command)); },
                        [&](C::Agent c) { return agent(ctx, std::move(c.command)); },
                        [](C::Peer c) { return peer(std::move(c.command)); },
                        [&](C::Doctor) { return run_doctor(ctx); },
                        [](C::Bench) { return unavailable("bench"); },
                    },
                    std::move(command.value));
}

Outcome outcome(const base::Status& result) {
  if (result.ok()) return {};
  const base::Error& e = result.error();
  // The bench command's error carries its own exit status and output form; its causes
  // are never listed.
  if (const auto* bench = e.find<commands::bench::BenchError>()) {
    auto status = static_cast<std::uint8_t>(bench->exit);
    if (bench->reported) return Outcome{status, {}, {}};
    if (bench->json) {
      auto encoded = bench->obj.serialize();
      if (encoded) return Outcome{status, *encoded + "\n", {}};
      return Outcome{status, {},
                     fmt::format("error: {}\n  (and could not encode it: {:#})\n", commands::bench::to_string(*bench),
                                 encoded.error())};
    }
    return Outcome{status, {}, fmt::format("error: {}\n", commands::bench::to_string(*bench))};
  }
  return Outcome{1, {}, base::report(e)};
}

std::uint8_t finish(io::context::HostContext& host, const base::Status& result) {
  Outcome o = outcome(result);
  if (!o.out.empty()) host.out(o.out);
  if (!o.err.empty()) host.err(o.err);
  return o.status;
}

}  // namespace dispatch
