#pragma once
// The listing (and search) rows of the built-in recipes, taken when the executable was built: the
// generator (tools/gen_builtin_listing.cpp) parses every embedded recipe exactly as `list`
// would and keeps the row of each one that parses, in the order `list` meets them. The
// embedded bytes cannot change after the build, so `list` and `search` read this table instead of
// parsing the same texts again at every start; tests/cli/builtin_listing_test.cpp holds it
// to what parsing gives.

#include <cstdint>
#include <span>
#include <string_view>

namespace commands::builtin_listing {

// One row of `recipe::listing::Row`, as constant data.
struct CompiledRow {
  std::string_view name;
  std::string_view registry;
  std::string_view model;
  std::uint32_t min_nodes = 1;
  bool launchable = true;
  std::string_view not_launchable;  // meaningful when not launchable
  bool has_description = false;
  std::string_view description;  // meaningful when it has one
};

extern const std::span<const CompiledRow> ROWS;

}  // namespace commands::builtin_listing
