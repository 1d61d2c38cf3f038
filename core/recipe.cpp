/*
 * Turns the text of a recipe document into a checked Recipe, decides whether that recipe may be
 * launched, and words the errors of both steps. Recipe::parse has RawRecipe read the YAML, rejects
 * a missing or dash-led model or container, then moves the remaining values across and settles the
 * node range. Executable keys and a foreign runtime do not fail the parse; they are recorded on
 * the recipe, and launchable() later reads those records to choose its refusal.
 */
#include "core/recipe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/recipe/raw.hpp"
#include "core/yaml/schema.hpp"

namespace recipe {

std::string to_string(const RecipeError& e) {
  switch (e.kind) {
    // Recipe::parse leaves `file` empty, so its own errors take the shorter form below unless a
    // caller fills the field in.
    case RecipeError::Kind::Parse:
      if (!e.file.empty())
        return fmt::format("{}: could not parse recipe file {}: {}", e.name, e.file, yaml::to_string(e.source));
      return fmt::format("{}: could not parse recipe: {}", e.name, yaml::to_string(e.source));
    case RecipeError::Kind::Refused:
      return fmt::format("{}: {}", e.name, e.reason);
    case RecipeError::Kind::MissingModel:
      return fmt::format("{}: recipe has no `model:` \u2014 there is nothing to serve", e.name);
    case RecipeError::Kind::MissingContainer:
      return fmt::format("{}: recipe has no `container:` \u2014 there is no image to run", e.name);
    case RecipeError::Kind::FlagShaped:
      return fmt::format(
          "{}: `{}: {}` starts with `-`, so it would be read as an option rather than a value. `RecipeId` forbids "
          "this for the same reason: a leading dash lets a name be parsed as a flag.",
          e.name, e.field, e.value);
  }
  // Each kind returns inside the switch, so this is reached only by a value outside the
  // enumerators.
  return {};
}

base::Error to_error(const RecipeError& e) {
  if (e.kind == RecipeError::Kind::Parse) return yaml::to_error(e.source).context(to_string(e));
  return base::Error(to_string(e));
}

std::string to_string(const NotLaunchable& e) {
  switch (e.kind) {
    case NotLaunchable::Kind::ExecutableContent:
      return fmt::format(
          "recipe carries executable-content keys [{}]. corvanectl never runs recipe-supplied commands \u2014 that "
          "mechanism is what allowed the tool this replaces to be turned against its users. Move the work into "
          "explicit recipe fields, or run it yourself before launching.",
          fmt::join(e.keys, ", "));
    case NotLaunchable::Kind::ForeignRuntime:
      return fmt::format("recipe targets runtime `{}`; corvanectl launches the `corvane` runtime only", e.text);
    case NotLaunchable::Kind::NoRuntimeDeclared:
      return fmt::format(
          "recipe declares no `runtime:` (schema version {}). The reference tool guessed one by inspecting the "
          "command template; corvanectl does not guess what to execute.",
          e.text);
  }
  return {};
}

base::Error to_error(const NotLaunchable& e) { return base::Error(to_string(e)); }

namespace {

// An absent value and one of whitespace alone count the same. Because absence gives true, a caller
// that has passed this check may dereference the optional.
bool blank(const std::optional<std::string>& s) { return !s || base::text::trim(*s).empty(); }

// Leading whitespace is skipped before looking at the first character, so "  --x" is caught as
// well as "--x". An empty string is not flag shaped.
bool flag_shaped(const std::string& s) {
  std::string_view rest = base::text::trim_start(s);
  return !rest.empty() && rest.front() == '-';
}

RecipeError error(RecipeError::Kind kind, std::string_view name) {
  RecipeError e;
  e.kind = kind;
  e.name = std::string(name);
  return e;
}

RecipeError flag_error(std::string_view name, std::string_view field, const std::string& value) {
  RecipeError e = error(RecipeError::Kind::FlagShaped, name);
  e.field = std::string(field);
  e.value = value;
  return e;
}

// Looks for a description under `metadata`. A missing key, a mapping or list, or a scalar that
// resolves to something other than a string (a number, say) gives nothing rather than an error.
// The text is copied because the resolved value is only a view.
std::optional<std::string> metadata_description(const raw::RawRecipe& raw) {
  auto it = raw.metadata.find("description");
  if (it == raw.metadata.end() || !it->second.is_scalar()) return std::nullopt;
  auto v = yaml::schema::resolve(it->second);
  if (auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
  return std::nullopt;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: YAML reading, then model, then
// container. Values are moved out of `raw` only after these checks, since the flag errors quote
// them whole.
base::Result<Recipe, RecipeError> Recipe::parse(std::string_view name, std::string_view text, RecipeSource source) {
  auto read = raw::RawRecipe::read(text);
  if (!read) {
    RecipeError e = error(RecipeError::Kind::Parse, name);
    e.source = std::move(read).error();
    return base::fail(std::move(e));
  }
  raw::RawRecipe& raw = *read;

  Recipe r;
  // Walking the constant array rather than the document's keys gives the fixed reporting order.
  // Only presence matters; the key's value is not looked at.
  for (std::string_view key : EXECUTABLE_CONTENT_KEYS) {
    if (raw.extra.count(std::string(key))) r.executable_keys.emplace_back(key);
  }
  // The blank test has to come before the flag test, which dereferences the optional.
  if (blank(raw.model)) return base::fail(error(RecipeError::Kind::MissingModel, name));
  if (flag_shaped(*raw.model)) return base::fail(flag_error(name, "model", *raw.model));
  if (blank(raw.container)) return base::fail(error(RecipeError::Kind::MissingContainer, name));
  if (flag_shaped(*raw.container)) return base::fail(flag_error(name, "container", *raw.container));

  // A missing runtime is stored as an engaged but empty string, and "corvane" leaves the optional
  // absent. launchable() and content_hash() both depend on telling these states apart.
  if (!raw.runtime) {
    r.foreign_runtime = std::string();
  } else if (*raw.runtime != "corvane") {
    r.foreign_runtime = *raw.runtime;
  }
  r.recipe_version = raw.recipe_version.value_or("2");
  r.model_revision = std::move(raw.model_revision);
  r.model = std::move(*raw.model);
  r.container = std::move(*raw.container);
  // A top-level description wins whenever it is present, even if empty; metadata is consulted only
  // when the key is absent.
  r.description = raw.description ? std::move(raw.description) : metadata_description(raw);

  // The lower bound is at least 1, so `min_nodes: 0` becomes 1, and cluster_only lifts it to at
  // least 2.
  std::uint32_t least = std::max<std::uint32_t>(raw.min_nodes.value_or(1), 1);
  if (raw.cluster_only.value_or(false)) least = std::max<std::uint32_t>(least, 2);
  // solo_only replaces any max_nodes with 1.
  std::optional<std::uint32_t> greatest = raw.solo_only.value_or(false) ? std::optional<std::uint32_t>(1) : raw.max_nodes;
  // The lower bound wins a conflict, which keeps min_nodes <= max_nodes: min 3 with max 2 becomes
  // 3 to 3, and solo_only with cluster_only becomes 2 to 2.
  if (greatest && *greatest < least) greatest = least;
  r.min_nodes = least;
  r.max_nodes = greatest;

  r.unknown_keys = raw.unknown_keys();
  r.defaults = std::move(raw.defaults);
  r.env = std::move(raw.env);
  r.name = std::string(name);
  r.source = std::move(source);
  return r;
}

// Only one reason is returned, and executable keys come first: a recipe with `pre_exec` and a
// foreign runtime is refused for `pre_exec`. The non-empty runtime test must precede the plain
// presence test, which would otherwise match foreign runtimes too.
base::Result<void, NotLaunchable> Recipe::launchable() const {
  if (!executable_keys.empty()) {
    return base::fail(NotLaunchable{NotLaunchable::Kind::ExecutableContent, executable_keys, {}});
  }
  if (foreign_runtime && !foreign_runtime->empty()) {
    return base::fail(NotLaunchable{NotLaunchable::Kind::ForeignRuntime, {}, *foreign_runtime});
  }
  if (foreign_runtime) return base::fail(NotLaunchable{NotLaunchable::Kind::NoRuntimeDeclared, {}, recipe_version});
  return {};
}

// Picks the form by the source alternative. A local recipe is identified by its path alone, so its
// `name` plays no part.
std::string Recipe::qualified_name() const {
  struct Visitor {
    const std::string& name;
    std::string operator()(const RecipeSource::Builtin&) const { return "@corvane/" + name; }
    std::string operator()(const RecipeSource::Remote& r) const { return "@" + r.registry + "/" + name; }
    std::string operator()(const RecipeSource::Local& l) const { return l.path; }
  };
  return std::visit(Visitor{name}, source.where);
}

}  // namespace recipe
