#pragma once
// `recipe list`, `recipe show` and `recipe search` (also the top-level `list`, `show` and
// `search`): which recipes this machine can launch, what one holds, and which mention a
// word. Read-only; the texts are built whole and then printed, so an error prints nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/recipe.hpp"
#include "cli/commands/context.hpp"
#include "base/result.hpp"
#include "core/recipe.hpp"
#include "core/recipe/listing.hpp"
#include "core/registry.hpp"

namespace commands::recipe {

// "corvane" for a built-in recipe, the registry's name for a remote one, "local" for a file.
std::string registry_name(const ::recipe::Recipe& r);

// Every listed recipe that resolves by its qualified name, sorted by name (stable, so equal
// names keep the listing order: built-in first, then registries in configured order).
std::vector<::recipe::Recipe> all_recipes(const ::registry::RegistrySet& set);

// The rows of every listed recipe that resolves by its qualified name, in the order of
// `all_recipes`. The built-in rows come from the table taken when the executable was built
// (cli/commands/builtin_listing.hpp) when `set` holds the built-in tree, from parsing it
// otherwise; remote registries are always read and parsed.
std::vector<::recipe::listing::Row> listing_rows(const ::registry::RegistrySet& set);

struct Listing {
  std::vector<const ::recipe::listing::Row*> shown;
  // Recipes that passed the registry filter but were left out as not launchable.
  std::size_t hidden = 0;
};
// The selection of `list`.
Listing listed_rows(const std::vector<::recipe::listing::Row>& rows, const args::ListArgs& a);
// The rows of recipes already parsed, in their order.
std::vector<::recipe::listing::Row> parsed_rows(const std::vector<::recipe::Recipe>& all);
// The rows whose name, model id or description contains `query`, ignoring case.
std::vector<const ::recipe::listing::Row*> matching_rows(const std::vector<::recipe::listing::Row>& rows,
                                                         std::string_view query);
// Each line of `text` (a trailing carriage return dropped) after two spaces, with line ends.
std::string indented_lines(std::string_view text);

// The whole output of each command, line ends included.
std::string list_text(const std::vector<::recipe::listing::Row>& rows, const args::ListArgs& a);
std::string list_text(const std::vector<::recipe::Recipe>& all, const args::ListArgs& a);
std::string show_text(const ::recipe::Recipe& r);
std::string search_text(const std::vector<::recipe::listing::Row>& rows, std::string_view query);

base::Status list(const Context& c, const args::ListArgs& a);
base::Status show(const Context& c, const args::ShowArgs& a);
base::Status search(const Context& c, const args::SearchArgs& a);

}  // namespace commands::recipe
