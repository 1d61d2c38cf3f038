/*
 * Answers questions about recipes by building a registry set from the configured remotes, turning
 * it into text and handing that text to the host in one call. Listing and searching reduce recipes
 * to light rows, select some of them and format the selection. Showing resolves one full recipe
 * instead, and either describes its fields or translates it into a docker command. Selections are
 * pointers into the row vector, so that vector must stay alive and unchanged until the text is
 * built.
 */
#include "cli/commands/recipe.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands/builtin_listing.hpp"
#include "cli/commands/columns.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "core/version.hpp"
#include "core/docker/collective.hpp"
#include "core/docker/profile.hpp"
#include "core/docker/translate.hpp"
#include "core/host.hpp"
#include "core/logs.hpp"
#include "core/registry/configured.hpp"

namespace commands::recipe {

namespace {

using ::recipe::Recipe;
using ::recipe::listing::Row;

// Wide enough for the `NAME` heading; list_text widens the column from here to the longest name
// shown.
constexpr std::size_t kMinNameWidth = 4;
constexpr std::size_t kRegistryWidth = 8;
constexpr std::size_t kNodesWidth = 6;

// The model comes last and unpadded, so its length cannot disturb a column.
std::string row(std::size_t name_width, std::string_view name, std::string_view registry, std::string_view nodes,
                std::string_view model) {
  return fmt::format("{}  {}  {}  {}\n", columns::pad(name, name_width), columns::pad(registry, kRegistryWidth),
                     columns::pad(nodes, kNodesWidth), model);
}

std::string source_text(const Recipe& r) {
  // One lambda per source kind and no catch-all: a kind added to the variant will not compile here
  // until it has a text of its own.
  return std::visit(base::Overload{
                        [](const ::recipe::RecipeSource::Builtin& b) {
                          return fmt::format("built in to corvanectl {} ({})", version::kVersion, b.path);
                        },
                        [](const ::recipe::RecipeSource::Remote& m) {
                          return fmt::format("remote registry `{}` ({})", m.registry, m.url);
                        },
                        [](const ::recipe::RecipeSource::Local& l) { return fmt::format("local file {}", l.path); },
                    },
                    r.source.where);
}

base::Result<::registry::RegistrySet> registry_set(const Context& c) {
  auto remotes = BASE_TRY(::registry::configured::load(c.host.shared_files(), c.config_dir));
  return ::registry::RegistrySet{std::move(remotes)};
}

}  // namespace

std::string registry_name(const Recipe& r) { return ::recipe::listing::registry_name(r); }

std::vector<Recipe> all_recipes(const ::registry::RegistrySet& set) {
  std::vector<Recipe> out;
  // A recipe that fails to resolve is left out without a message, so one broken entry does not
  // cost the user the rest of the list.
  for (auto& resolved : set.resolve_listed())
    if (resolved.ok()) out.push_back(std::move(resolved).value());
  std::stable_sort(out.begin(), out.end(), [](const Recipe& a, const Recipe& b) { return a.name < b.name; });
  return out;
}

std::vector<Row> listing_rows(const ::registry::RegistrySet& set) {
  std::vector<Row> rows;
  // The test compares addresses, not contents. Only a set that points at the compiled-in tree
  // itself may use the prebuilt table, because another tree could hold other recipes.
  if (set.builtin_tree == &builtin::RECIPES) {
    rows.reserve(builtin_listing::ROWS.size());
    for (const auto& c : builtin_listing::ROWS) {
      // In a Row an empty `not_launchable` means the recipe can be launched, so the table's flag
      // decides whether the reason is copied or left out.
      rows.push_back(Row{std::string(c.name), std::string(c.registry), std::string(c.model), c.min_nodes,
                         c.launchable ? std::nullopt : std::optional<std::string>(c.not_launchable),
                         c.has_description ? std::optional<std::string>(c.description) : std::nullopt});
    }
  } else {
    for (const auto& resolved : set.resolve_listed_builtin())
      if (resolved.ok()) rows.push_back(::recipe::listing::row(resolved.value()));
  }
  for (const auto& resolved : set.resolve_listed_remotes())
    if (resolved.ok()) rows.push_back(::recipe::listing::row(resolved.value()));
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  return rows;
}

// The registry filter runs first, so `hidden` never counts rows the user did not ask about. With
// three rows in the chosen registry, one of them not launchable, and `all` unset, two are shown
// and `hidden` is 1. The pointers refer into `rows`, which must outlive the result.
Listing listed_rows(const std::vector<Row>& rows, const args::ListArgs& a) {
  Listing l;
  for (const Row& r : rows) {
    if (a.registry && r.registry != *a.registry) continue;
    if (!a.all && r.not_launchable) {
      ++l.hidden;
      continue;
    }
    l.shown.push_back(&r);
  }
  return l;
}

std::vector<Row> parsed_rows(const std::vector<Recipe>& all) {
  std::vector<Row> rows;
  rows.reserve(all.size());
  for (const Recipe& r : all) rows.push_back(::recipe::listing::row(r));
  return rows;
}

std::vector<const Row*> matching_rows(const std::vector<Row>& rows, std::string_view query) {
  // An empty query is found at position 0 of any text, so it matches every row.
  const std::string q = base::text::to_lowercase(query);
  const auto has = [&](std::string_view field) { return base::text::to_lowercase(field).find(q) != std::string::npos; };
  std::vector<const Row*> out;
  // A missing description is searched as empty text. The temporary string made by value_or lives
  // until the whole condition has been evaluated, which is long enough for the view passed to
  // `has`.
  for (const Row& r : rows)
    if (has(r.name) || has(r.model) || has(r.description.value_or(""))) out.push_back(&r);
  return out;
}

// A final newline ends the last line and does not open another: `a\nb` and `a\nb\n` both give two
// lines. Empty text gives none, and a blank line in the middle is kept.
std::string indented_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // When no newline is left, `nl` is npos and substr takes the whole remainder.
    std::string_view line = text.substr(0, nl);
    out += "  ";
    out += logs::sanitize(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string list_text(const std::vector<Row>& rows, const args::ListArgs& a) {
  Listing l = listed_rows(rows, a);
  if (l.shown.empty()) return "no recipes matched\n";
  // Names are sanitised once and kept, so the width is measured on exactly the text that is
  // printed. The vector runs parallel to `l.shown`, which is why the loop below uses one index for
  // both.
  std::vector<std::string> names;
  names.reserve(l.shown.size());
  std::size_t width = kMinNameWidth;
  for (const Row* r : l.shown) {
    names.push_back(logs::sanitize(r->name));
    width = std::max(width, base::text::char_count(names.back()));
  }
  std::string out = row(width, "NAME", "REGISTRY", "NODES", "MODEL");
  for (std::size_t i = 0; i < l.shown.size(); ++i) {
    const Row* r = l.shown[i];
    // A minimum of 0 nodes is displayed as 1.
    out += row(width, names[i], logs::sanitize(r->registry), std::to_string(std::max<std::uint32_t>(r->min_nodes, 1)),
               logs::sanitize(r->model));
    if (r->not_launchable)
      out += fmt::format("{}  └─ not launchable: {}\n", std::string(width, ' '), logs::sanitize(*r->not_launchable));
  }
  if (!a.all && l.hidden > 0)
    out += fmt::format("\n{} recipe(s) hidden because they cannot be launched; use --all\n", l.hidden);
  return out;
}

// The temporary from parsed_rows lives until the inner call returns, which keeps the row pointers
// collected there valid.
std::string list_text(const std::vector<Recipe>& all, const args::ListArgs& a) { return list_text(parsed_rows(all), a); }

// Every field of a recipe may come from a registry: each is shown with the characters a
// terminal would act on taken out, so no field can rewrite what is printed around it.
std::string show_text(const Recipe& r) {
  using logs::sanitize;
  std::string out;
  out += fmt::format("name:        {}\n", sanitize(r.name));
  out += fmt::format("qualified:   {}\n", sanitize(r.qualified_name()));
  out += fmt::format("model:       {}\n", sanitize(r.model));
  out += fmt::format("image:       {}\n", sanitize(r.container));
  out += fmt::format("source:      {}\n", sanitize(source_text(r)));
  // No line end yet, so that a maximum can follow: a minimum of 2 and a maximum of 4 print as `2
  // (max 4)`.
  out += fmt::format("nodes:       {}", r.min_nodes);
  if (r.max_nodes) out += fmt::format(" (max {})", *r.max_nodes);
  out += '\n';
  // The result stays in scope for the else branch, which reads the reason for the refusal from it.
  if (auto ok = r.launchable(); ok.ok())
    out += "launchable:  yes\n";
  else
    out += fmt::format("launchable:  no — {}\n", sanitize(::recipe::to_string(ok.error())));
  if (r.description) out += "\ndescription:\n" + indented_lines(*r.description);
  if (!r.defaults.empty()) {
    out += "\nsettings:\n";
    for (const auto& [key, value] : r.defaults) out += fmt::format("  {}: {}\n", sanitize(key), sanitize(value.render()));
  }
  if (!r.unknown_keys.empty())
    out += fmt::format("\nunrecognised top-level keys (ignored): {}\n",
                       sanitize(fmt::format("{}", fmt::join(r.unknown_keys, ", "))));
  return out;
}

std::string search_text(const std::vector<Row>& rows, std::string_view query) {
  std::vector<const Row*> hits = matching_rows(rows, query);
  if (hits.empty()) return fmt::format("no recipes matched `{}`\n", query);
  std::string out;
  for (const Row* r : hits) out += fmt::format("{}  {}\n", logs::sanitize(r->name), logs::sanitize(r->model));
  return out;
}

base::Status list(const Context& c, const args::ListArgs& a) {
  ::registry::RegistrySet set = BASE_TRY(registry_set(c));
  c.host.out(list_text(listing_rows(set), a));
  return {};
}

base::Status show(const Context& c, const args::ShowArgs& a) {
  ::registry::RegistrySet set = BASE_TRY(registry_set(c));
  auto resolved = set.resolve(::registry::RecipeRef::parse(a.recipe));
  if (!resolved.ok()) return base::fail(::registry::to_error(resolved.error()));
  const Recipe& r = resolved.value();
  if (!a.docker) {
    c.host.out(show_text(r));
    return {};
  }
  // Only the docker view needs to know the host, so a plain `show` still works where the capture
  // would fail.
  host::HostSnapshot snap = BASE_TRY(host::capture(c.host.env(), c.host.user()));
  const docker::profile::NvidiaDevices devices;
  const docker::collective::NcclRoce collective;
  const docker::translate::TranslateContext ctx{docker::translate::ROOTLESS_V1, devices, collective};
  // Both layers are passed empty, so the command reflects the recipe and this host without further
  // settings. It is only rendered here, not started.
  auto cmd = docker::translate::translate(r, chain::Layer{}, chain::Layer{}, snap, std::nullopt, ctx);
  if (!cmd.ok()) return base::fail(docker::translate::to_error(cmd.error()));
  c.host.out((a.portable ? cmd->display_portable(snap.home, "$HOME") : cmd->display()) + "\n");
  return {};
}

base::Status search(const Context& c, const args::SearchArgs& a) {
  ::registry::RegistrySet set = BASE_TRY(registry_set(c));
  c.host.out(search_text(listing_rows(set), a.query));
  return {};
}

}  // namespace commands::recipe
