#pragma once
// What a listing shows of one recipe: the few fields of its row, taken from the parsed
// recipe. The built-in recipes' rows are also taken when the executable is built (by
// tools/gen_builtin_listing.cpp, through this same function), so that `list` need not
// parse every built-in recipe at every start.

#include <cstdint>
#include <optional>
#include <string>

#include "core/recipe.hpp"

namespace recipe::listing {

struct Row {
  std::string name;
  std::string registry;
  std::string model;
  std::uint32_t min_nodes = 1;
  // The display text of why the recipe may not be launched; absent when it may.
  std::optional<std::string> not_launchable;
  // Kept because `search` matches on it as well as on the name and the model.
  std::optional<std::string> description;

  bool operator==(const Row&) const = default;
};

// "corvane" for a built-in recipe, the registry's name for a remote one, "local" for a file.
std::string registry_name(const Recipe& r);

Row row(const Recipe& r);

}  // namespace recipe::listing
