/*
 * Finds the named recipe among the built-in and configured registries and hands it to the shared
 * launch.
 */
#include "cli/commands/run.hpp"

#include <utility>

#include "core/host.hpp"
#include "core/launch.hpp"
#include "core/registry.hpp"
#include "core/registry/configured.hpp"

namespace commands::run {

base::Status run(const Context& c, const args::RunArgs& a) {
  ::registry::RegistrySet set{BASE_TRY(::registry::configured::load(c.host.shared_files(), c.config_dir))};
  auto resolved = set.resolve(::registry::RecipeRef::parse(a.recipe));
  if (!resolved.ok()) return base::fail(::registry::to_error(resolved.error()));
  // The capture result is passed on whole, failure included, so the launch decides what to do
  // about it.
  return launch::launch(a, std::move(resolved).value(), host::capture(c.host.env(), c.host.user()), c.host);
}

}  // namespace commands::run
