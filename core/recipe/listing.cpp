/*
 * Reduces a parsed recipe to its listing row, asking launchable() for the reason shown beside a
 * recipe that cannot be launched.
 */
#include "core/recipe/listing.hpp"

#include <variant>

#include "base/overload.hpp"
#include "core/registry.hpp"

namespace recipe::listing {

// The visitor covers each source alternative, so adding one to RecipeSource fails to compile until
// it is named here.
std::string registry_name(const Recipe& r) {
  return std::visit(base::Overload{
                        [](const RecipeSource::Builtin&) { return std::string(registry::kBuiltinRegistry); },
                        [](const RecipeSource::Remote& m) { return m.registry; },
                        [](const RecipeSource::Local&) { return std::string("local"); },
                    },
                    r.source.where);
}

Row row(const Recipe& r) {
  Row out{r.name, registry_name(r), r.model, r.min_nodes, std::nullopt, r.description};
  if (auto ok = r.launchable(); !ok.ok()) out.not_launchable = to_string(ok.error());
  return out;
}

}  // namespace recipe::listing
