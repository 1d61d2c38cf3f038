#pragma once
// The one-line debug forms of the core library's typed errors, for wherever an error value
// is shown field by field (the command line reports errors by their display texts, not by
// these): `Variant { field: value, … }`, a variant holding one value as `Variant(value)`.

#include <string>

#include "core/docker/translate.hpp"
#include "core/flags.hpp"
#include "core/recipe.hpp"
#include "core/registry.hpp"
#include "core/yaml.hpp"

namespace yaml {
// The reader's error as its message, path and place: `Error { message: "…", path: "…", line: 3, column: 5 }`.
std::string debug(const Error& e);
}  // namespace yaml

namespace recipe {
std::string debug(const RecipeError& e);
std::string debug(const NotLaunchable& e);
}  // namespace recipe

namespace flags {
std::string debug(const AliasConflict& e);
}  // namespace flags

namespace registry {
std::string debug(const ResolveError& e);
}  // namespace registry

namespace docker::translate {
std::string debug(const TranslateError& e);
}  // namespace docker::translate
