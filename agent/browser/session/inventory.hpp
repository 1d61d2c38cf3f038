#pragma once
// What the page learns about the recipes it may launch: each listed recipe that resolves,
// with its model, node count, whether it may run here and its default settings. The peer
// channel answers relayed recipe listings with the same records.

#include <optional>
#include <string_view>
#include <vector>

#include "core/registry.hpp"
#include "protocol/msg.hpp"

namespace session {

// The record of one listed name; nothing when the name is no recipe id or does not resolve.
std::optional<msg::RecipeInfo> recipe_info(const registry::RegistrySet& registries, std::string_view name);

// The records of a listing in its order; names that give none leave no trace.
std::vector<msg::RecipeInfo> recipe_infos(const registry::RegistrySet& registries,
                                          const std::vector<registry::ListedRecipe>& listing);

// The records of everything the registries list. Without a remote registry they depend on
// the built-in tree alone, which is compiled in: each tree's are made once, not again for
// every page that says hello.
std::vector<msg::RecipeInfo> listed_infos(const registry::RegistrySet& registries);

}  // namespace session
