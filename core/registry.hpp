#pragma once
// Recipe references and their resolution: every place that takes a recipe by name turns
// the text into a `RecipeRef` and asks a `RegistrySet` for the recipe. The built-in set
// always answers first for a bare name; remote registries follow in the order of the
// registry list. Nothing is cached: each call reads the registries afresh, so a set can
// be shared read-only between threads.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "core/recipe.hpp"
#include "core/registry/remote.hpp"
#include "recipes/builtin.hpp"

namespace registry {

// The registry name that references use for the built-in set.
inline constexpr std::string_view kBuiltinRegistry = "corvane";

// A recipe argument as typed: a bare name, `@registry/name`, or a path to a file.
struct RecipeRef {
  enum class Kind { Name, Qualified, File };
  Kind kind = Kind::Name;
  std::string registry;  // Qualified only
  std::string name;      // Name and Qualified
  std::string path;      // File only

  static RecipeRef bare(std::string name) { return {Kind::Name, "", std::move(name), ""}; }
  static RecipeRef qualified(std::string registry, std::string name) {
    return {Kind::Qualified, std::move(registry), std::move(name), ""};
  }
  static RecipeRef file(std::string path) { return {Kind::File, "", "", std::move(path)}; }

  // Never fails: text that is neither qualified nor a path is a bare name.
  static RecipeRef parse(std::string_view text);
  // The text form: the name, "@registry/name", or the path.
  std::string to_string() const;

  bool operator==(const RecipeRef&) const = default;
};

// Why a reference gave no recipe. `close` holds at most three suggestions, nearest first.
struct ResolveError {
  enum class Kind { NoSuchRegistry, NotFound, NotFoundAnywhere, Ambiguous, Recipe };
  Kind kind = Kind::NotFoundAnywhere;
  std::string registry;                 // NoSuchRegistry, NotFound
  std::string name;                     // NotFound, NotFoundAnywhere, Ambiguous
  std::vector<std::string> close;       // NoSuchRegistry, NotFound, NotFoundAnywhere
  std::vector<std::string> registries;  // Ambiguous: the registries holding the name
  recipe::RecipeError recipe;           // Recipe: found, but not a valid recipe
};
std::string to_string(const ResolveError& e);
// The display text; a recipe that did not parse keeps the reader's error as its cause.
base::Error to_error(const ResolveError& e);

// One listing entry: a recipe name and the registry that holds it.
struct ListedRecipe {
  std::string name;
  std::string registry;
  bool operator==(const ListedRecipe&) const = default;
};

// The recipe sources: the built-in set and the remote registries, each bound to the file
// system it reads through.
struct RegistrySet {
  std::vector<remote::RemoteRegistry> remotes;
  // The built-in tree; tests put a tree of their own here.
  const builtin::EmbeddedDir* builtin_tree = &builtin::RECIPES;

  // Every built-in recipe (registry `corvane`), then each remote registry's names in list
  // order. Names held by several sources are listed once per source.
  std::vector<ListedRecipe> list() const;
  // The recipe a reference names. A found recipe that fails to parse is that error; no
  // other source is tried after it.
  base::Result<recipe::Recipe, ResolveError> resolve(const RecipeRef& ref) const;
  // Each entry of `list`, in its order, resolved as its qualified reference resolves, with
  // every recipe read and parsed once.
  std::vector<base::Result<recipe::Recipe, ResolveError>> resolve_listed() const;
  // The two halves of `resolve_listed`, in its order: the built-in entries, then the
  // remote registries' entries. A listing that already knows the built-in half (`list`
  // reads it from a table checked when the executable was built) asks only for the rest.
  std::vector<base::Result<recipe::Recipe, ResolveError>> resolve_listed_builtin() const;
  std::vector<base::Result<recipe::Recipe, ResolveError>> resolve_listed_remotes() const;
};

}  // namespace registry
