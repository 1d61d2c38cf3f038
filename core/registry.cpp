/*
 * Turns what a user typed into a recipe reference and resolves it against the built-in tree and
 * the configured remote registries. Built-in recipes take precedence, both for bare names and for
 * the built-in registry's name. Failures become a ResolveError, which often carries close names as
 * suggestions. The listing functions walk the same sources in the same order and follow the same
 * precedence, so a listed entry gives what its qualified reference would resolve to.
 */
#include "core/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/may_block.hpp"
#include "core/nearest.hpp"

namespace registry {

namespace {

using RecipeResult = base::Result<recipe::Recipe, ResolveError>;

// The match is case-sensitive, so "a.YAML" does not count.
bool ends_with_yaml(std::string_view s) { return s.ends_with(".yaml") || s.ends_with(".yml"); }

ResolveError no_such_registry(std::string registry, std::vector<std::string> close) {
  ResolveError e;
  e.kind = ResolveError::Kind::NoSuchRegistry;
  e.registry = std::move(registry);
  e.close = std::move(close);
  return e;
}

ResolveError not_found(std::string name, std::string registry, std::vector<std::string> close) {
  ResolveError e;
  e.kind = ResolveError::Kind::NotFound;
  e.name = std::move(name);
  e.registry = std::move(registry);
  e.close = std::move(close);
  return e;
}

ResolveError not_found_anywhere(std::string name, std::vector<std::string> close) {
  ResolveError e;
  e.kind = ResolveError::Kind::NotFoundAnywhere;
  e.name = std::move(name);
  e.close = std::move(close);
  return e;
}

ResolveError ambiguous(std::string name, std::vector<std::string> registries) {
  ResolveError e;
  e.kind = ResolveError::Kind::Ambiguous;
  e.name = std::move(name);
  e.registries = std::move(registries);
  return e;
}

// Wraps the recipe's own error whole, so that to_string and to_error can later hand it back to the
// recipe code unchanged.
RecipeResult from_parse(base::Result<recipe::Recipe, recipe::RecipeError> parsed) {
  if (parsed) return std::move(*parsed);
  ResolveError e;
  e.kind = ResolveError::Kind::Recipe;
  e.recipe = std::move(parsed).error();
  return base::fail(std::move(e));
}

// An empty optional means no built-in has this name. A built-in that exists but fails to parse
// comes back as an engaged error, so callers stop there instead of going on to the remotes.
std::optional<RecipeResult> from_builtin(const builtin::EmbeddedDir& tree, std::string_view name) {
  auto found = builtin::get(name, tree);
  if (!found) return std::nullopt;
  return from_parse(recipe::Recipe::parse(found->name, found->text, recipe::RecipeSource::builtin(std::string(found->path))));
}

// A remote registry's answer for `name`: the recipe, its parse error or refusal, or NotFound
// with suggestions from that registry's own names. A name whose file would be refused is
// never suggested: it would only lead to that refusal.
RecipeResult from_remote(const remote::RemoteRegistry& reg, const std::string& name) {
  base::may_block::check("reading a registry's recipe");
  // An empty result from load() means the registry has no such recipe, and only then are
  // suggestions worked out. A parse error or refusal is passed on as it is.
  if (auto loaded = reg.load(name)) return from_parse(std::move(*loaded));
  std::vector<std::string> listed = reg.recipe_names();
  // These views point into `listed`, which must stay alive and unchanged until closest_if returns.
  std::vector<std::string_view> views(listed.begin(), listed.end());
  auto readable = [&reg](std::string_view n) { return reg.readable(n); };
  return base::fail(not_found(name, reg.name, nearest::closest_if(name, views, readable)));
}

// Suggestions from the whole listing, leaving out remote names whose file would be refused.
std::vector<std::string> suggest(const RegistrySet& set, std::string_view query) {
  std::vector<ListedRecipe> listing = set.list();
  std::vector<std::string_view> names;
  names.reserve(listing.size());
  for (const auto& l : listing) names.push_back(l.name);
  // A name can be listed by several registries. It is kept if at least one holder can supply it,
  // so the search carries on past a holder whose file would be refused.
  auto readable = [&](std::string_view n) {
    for (const auto& l : listing) {
      if (l.name != n) continue;
      if (l.registry == kBuiltinRegistry) return true;
      for (const auto& reg : set.remotes)
        if (reg.name == l.registry && reg.readable(n)) return true;
    }
    return false;
  };
  return nearest::closest_if(query, names, readable);
}

}  // namespace

// ---- references ----

RecipeRef RecipeRef::parse(std::string_view text) {
  if (text.starts_with('@')) {
    std::string_view rest = text.substr(1);
    auto slash = rest.find('/');
    // Both sides of the first slash must be non-empty. "@a/b" gives registry `a` and name `b`, and
    // "@a/b/c" gives registry `a` and name `b/c`. "@a/" and "@/b" fail the test and, having a
    // slash, become files below, while "@a" becomes a bare name.
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size()) {
      return qualified(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
    }
  }
  // Must follow the `@` case, since a qualified reference contains a slash too.
  if (text.find('/') != std::string_view::npos || ends_with_yaml(text)) return file(std::string(text));
  return bare(std::string(text));
}

std::string RecipeRef::to_string() const {
  switch (kind) {
    case Kind::Name:
      return name;
    case Kind::Qualified:
      return fmt::format("@{}/{}", registry, name);
    case Kind::File:
      return path;
  }
  return {};
}

// ---- errors ----

std::string to_string(const ResolveError& e) {
  switch (e.kind) {
    case ResolveError::Kind::NoSuchRegistry:
      return fmt::format("no registry named `{}`{}", e.registry, nearest::did_you_mean(e.close));
    case ResolveError::Kind::NotFound:
      return fmt::format("no recipe named `{}` in registry `{}`{}", e.name, e.registry, nearest::did_you_mean(e.close));
    case ResolveError::Kind::NotFoundAnywhere:
      return fmt::format("no recipe named `{}`{}", e.name, nearest::did_you_mean(e.close));
    case ResolveError::Kind::Ambiguous:
      // The first registry serves as the example: `x` held by `a` and `b` suggests `@a/x`. The
      // empty check guards front().
      return fmt::format("`{}` is ambiguous \u2014 it exists in {}. Qualify it, e.g. `@{}/{}`.", e.name,
                         fmt::join(e.registries, " and "),
                         e.registries.empty() ? std::string("registry") : e.registries.front(), e.name);
    case ResolveError::Kind::Recipe:
      return recipe::to_string(e.recipe);
  }
  return {};
}

base::Error to_error(const ResolveError& e) {
  if (e.kind == ResolveError::Kind::Recipe) return recipe::to_error(e.recipe);
  return base::Error(to_string(e));
}

// ---- the set ----

std::vector<ListedRecipe> RegistrySet::list() const {
  // Built-ins come first, then each remote in its configured order. Nothing is parsed or merged,
  // so a name held by several registries appears once for each.
  std::vector<ListedRecipe> out;
  for (const auto& b : builtin::all(*builtin_tree)) {
    out.push_back({std::string(b.name), std::string(kBuiltinRegistry)});
  }
  for (const auto& reg : remotes) {
    for (auto& name : reg.recipe_names()) out.push_back({std::move(name), reg.name});
  }
  return out;
}

// Gives one result per entry of list() and in the same order, provided the registries' names do
// not change between the two calls. A recipe that fails keeps its place as an error.
std::vector<RecipeResult> RegistrySet::resolve_listed() const {
  std::vector<RecipeResult> out = resolve_listed_builtin();
  std::vector<RecipeResult> remote = resolve_listed_remotes();
  out.reserve(out.size() + remote.size());
  for (auto& r : remote) out.push_back(std::move(r));
  return out;
}

std::vector<RecipeResult> RegistrySet::resolve_listed_builtin() const {
  std::vector<RecipeResult> out;
  const std::vector<builtin::BuiltinRecipe> builtins = builtin::all(*builtin_tree);
  out.reserve(builtins.size());
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    const builtin::BuiltinRecipe& b = builtins[i];
    // Compares with the previous entry only, so it relies on builtin::all placing equal names side
    // by side. Each pass adds one result, so out.back() exists here; for three files with one
    // stem, the third copies the second, itself a copy of the first.
    if (i > 0 && builtins[i - 1].name == b.name) {
      // Files sharing a stem all resolve to the first of them.
      RecipeResult first = out.back();
      out.push_back(std::move(first));
      continue;
    }
    out.push_back(from_parse(recipe::Recipe::parse(b.name, b.text, recipe::RecipeSource::builtin(std::string(b.path)))));
  }
  return out;
}

std::vector<RecipeResult> RegistrySet::resolve_listed_remotes() const {
  std::vector<RecipeResult> out;
  for (const auto& reg : remotes) {
    // resolve() tests for the built-in name before it looks at the remotes, so going through it
    // here gives the result a user would get for that reference.
    if (reg.name == kBuiltinRegistry) {
      // Its references name the built-in set.
      for (auto& name : reg.recipe_names()) out.push_back(resolve(RecipeRef::qualified(reg.name, std::move(name))));
      continue;
    }
    // A registry name held twice resolves to the first registry of that name.
    const auto& holder = *std::find_if(remotes.begin(), remotes.end(),
                                       [&](const remote::RemoteRegistry& r) { return r.name == reg.name; });
    // The search for `holder` cannot miss, since `reg` itself is in `remotes`. The names come from
    // `reg` but are loaded from `holder`, matching the first-match search in resolve().
    for (const auto& name : reg.recipe_names()) out.push_back(from_remote(holder, name));
  }
  return out;
}

// Each kind returns from its own case. A qualified reference consults one registry, while a bare
// name tries the built-ins first and then needs exactly one remote holder.
base::Result<recipe::Recipe, ResolveError> RegistrySet::resolve(const RecipeRef& ref) const {
  switch (ref.kind) {
    case RecipeRef::Kind::File:
      // A path is not a recipe source: nothing is read.
      return base::fail(not_found_anywhere(ref.path, {}));

    case RecipeRef::Kind::Qualified: {
      // Tested before the remotes, so a remote registry configured under the built-in name is
      // never reached by a qualified reference.
      if (ref.registry == kBuiltinRegistry) {
        if (auto found = from_builtin(*builtin_tree, ref.name)) return std::move(*found);
        return base::fail(not_found(ref.name, ref.registry, suggest(*this, ref.name)));
      }
      auto reg = std::find_if(remotes.begin(), remotes.end(),
                              [&](const remote::RemoteRegistry& r) { return r.name == ref.registry; });
      if (reg != remotes.end()) return from_remote(*reg, ref.name);
      // The built-in registry is not in `remotes`, so its name is added by hand to let a
      // misspelling of it be suggested.
      std::vector<std::string> registry_names = {std::string(kBuiltinRegistry)};
      for (const auto& r : remotes) registry_names.push_back(r.name);
      return base::fail(no_such_registry(ref.registry, nearest::closest(ref.registry, registry_names)));
    }

    case RecipeRef::Kind::Name: {
      // A built-in name hides remote recipes of the same name and is never ambiguous.
      if (auto found = from_builtin(*builtin_tree, ref.name)) return std::move(*found);
      // Pointers into `remotes`, which this const method leaves unchanged while they are in use.
      std::vector<const remote::RemoteRegistry*> holders;
      for (const auto& reg : remotes) {
        auto names = reg.recipe_names();
        // Holding is judged by the listed names, not by loading. A recipe that would fail to parse
        // still counts, and can make the name ambiguous.
        if (std::find(names.begin(), names.end(), ref.name) != names.end()) holders.push_back(&reg);
      }
      if (holders.empty()) return base::fail(not_found_anywhere(ref.name, suggest(*this, ref.name)));
      // The sole holder's parse error or refusal is returned as the answer.
      if (holders.size() == 1) return from_remote(*holders.front(), ref.name);
      std::vector<std::string> registries;
      for (const auto* reg : holders) registries.push_back(reg->name);
      return base::fail(ambiguous(ref.name, std::move(registries)));
    }
  }
  // Reached only by a kind outside the enumerators.
  return base::fail(not_found_anywhere(ref.to_string(), {}));
}

}  // namespace registry
