/*
 * Spells the names and labels of launched containers and the matching `docker ps` filters from
 * shared constants, so that marking and finding stay in step.
 */
#include "core/docker/identity.hpp"

#include <fmt/format.h>

namespace docker::identity {

std::vector<std::pair<std::string, std::string>> labels(std::string_view recipe) {
  return {{std::string(kManagedLabel), "1"}, {std::string(kRecipeLabel), std::string(recipe)}};
}

// Tests whether a rank is given, not its value, so rank 0 is suffixed too: `corvane-x-rank0`.
std::string container_name(std::string_view recipe, std::optional<std::uint16_t> rank) {
  if (rank) return fmt::format("{}{}-rank{}", kNamePrefix, recipe, *rank);
  return fmt::format("{}{}", kNamePrefix, recipe);
}

std::string recipe_filter(std::string_view recipe) { return fmt::format("label={}={}", kRecipeLabel, recipe); }

std::string managed_filter() { return fmt::format("label={}=1", kManagedLabel); }

}  // namespace docker::identity
