/*
 * Turns recipe names into the records shown to pages and peers. Each name is parsed, resolved
 * against the registries and asked whether it can launch, and a name that fails the first two
 * steps gives no record. A whole listing takes the same path entry by entry, in listing order.
 * Records are kept between calls just for a registry set without remotes, in a process-wide map
 * guarded by a mutex.
 */
#include "agent/browser/session/inventory.hpp"

#include <map>
#include <mutex>

#include "core/settings.hpp"

namespace session {

std::optional<msg::RecipeInfo> recipe_info(const registry::RegistrySet& registries, std::string_view name) {
  auto id = id::RecipeId::parse(name);
  if (!id) return std::nullopt;
  auto recipe = registries.resolve(registry::RecipeRef::bare(std::string(name)));
  if (!recipe) return std::nullopt;
  msg::RecipeInfo info{std::move(id).value(), recipe->model, recipe->min_nodes, false, std::nullopt, {}};
  // A recipe that cannot launch still gets a record: runnable stays false and the reason is filled
  // in.
  if (auto ok = recipe->launchable(); ok)
    info.runnable = true;
  else
    info.reason = recipe::to_string(ok.error());
  for (const auto& [key, value] : recipe->defaults) info.defaults.emplace(key, settings::to_setting_value(value));
  return info;
}

std::vector<msg::RecipeInfo> recipe_infos(const registry::RegistrySet& registries,
                                          const std::vector<registry::ListedRecipe>& listing) {
  std::vector<msg::RecipeInfo> out;
  out.reserve(listing.size());
  for (const auto& entry : listing)
    if (auto info = recipe_info(registries, entry.name)) out.push_back(std::move(*info));
  return out;
}

std::vector<msg::RecipeInfo> listed_infos(const registry::RegistrySet& registries) {
  if (!registries.remotes.empty()) return recipe_infos(registries, registries.list());
  static std::mutex mu;
  static std::map<const builtin::EmbeddedDir*, std::vector<msg::RecipeInfo>> made;
  std::lock_guard lock(mu);
  // The fresh flag, not an empty vector, tells whether the tree was seen before, so a tree with no
  // records is not listed again. The lock stays held while the records are made, so a second
  // caller waits instead of copying a half-made entry.
  auto [at, fresh] = made.try_emplace(registries.builtin_tree);
  if (fresh) at->second = recipe_infos(registries, registries.list());
  return at->second;
}

}  // namespace session
