#pragma once
// The identity of the containers this tool starts: the name and labels every launch carries,
// and the `docker ps` filters that find them again. Nothing else spells them, so a container
// started by the command line is found by the agent and the other way round.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docker::identity {

inline constexpr std::string_view kManagedLabel = "io.corvanectl.managed";
inline constexpr std::string_view kRecipeLabel = "io.corvanectl.recipe";
inline constexpr std::string_view kNamePrefix = "corvane-";

// The labels of a launch of `recipe` (a recipe id): managed, and the recipe it came from.
std::vector<std::pair<std::string, std::string>> labels(std::string_view recipe);

// "corvane-{recipe}", or "corvane-{recipe}-rank{rank}" for one rank of a multi-node launch.
std::string container_name(std::string_view recipe, std::optional<std::uint16_t> rank = std::nullopt);

// The `docker ps --filter` values for the containers of one recipe, and for every managed one.
std::string recipe_filter(std::string_view recipe);
std::string managed_filter();

}  // namespace docker::identity
