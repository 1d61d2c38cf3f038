// `list` reads the built-in recipes' rows from a table taken when the executable was built.
// These tests hold that table, and the listing made from it, to what parsing every
// built-in recipe gives.
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "cli/commands/builtin_listing.hpp"
#include "cli/commands/recipe.hpp"
#include "support/fake_fs.hpp"
#include "support/paths.hpp"

namespace recipe::listing {
// Failures show the row's fields rather than its bytes.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.name << ", " << r.registry << ", " << r.model << ", " << r.min_nodes << ", "
      << r.not_launchable.value_or("launchable") << "}";
}
}  // namespace recipe::listing

namespace {

using recipe::listing::Row;
using registry::remote::RemoteRegistry;

std::vector<Row> parsed_builtin_rows(const registry::RegistrySet& set) {
  std::vector<Row> rows;
  for (const auto& resolved : set.resolve_listed_builtin()) {
    EXPECT_TRUE(resolved.ok()) << registry::to_string(resolved.error());
    if (resolved.ok()) rows.push_back(recipe::listing::row(resolved.value()));
  }
  return rows;
}

TEST(BuiltinListing, TableHoldsTheParsedRowOfEveryBuiltinRecipeInListingOrder) {
  const registry::RegistrySet set;
  const std::vector<Row> parsed = parsed_builtin_rows(set);
  ASSERT_EQ(parsed.size(), builtin::all().size());
  ASSERT_EQ(commands::builtin_listing::ROWS.size(), parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto& c = commands::builtin_listing::ROWS[i];
    SCOPED_TRACE(parsed[i].name);
    EXPECT_EQ(c.name, parsed[i].name);
    EXPECT_EQ(c.registry, parsed[i].registry);
    EXPECT_EQ(c.model, parsed[i].model);
    EXPECT_EQ(c.min_nodes, parsed[i].min_nodes);
    EXPECT_EQ(c.launchable, !parsed[i].not_launchable.has_value());
    EXPECT_EQ(c.not_launchable, parsed[i].not_launchable.value_or(""));
    EXPECT_EQ(c.has_description, parsed[i].description.has_value());
    EXPECT_EQ(c.description, parsed[i].description.value_or(""));
  }
}

// `search` over the built-in recipes reads the table too: for every query, what it prints
// from the table is what it prints from the parsed recipes, and the executable prints it.
TEST(BuiltinListing, SearchOverTheTableMatchesSearchOverTheParsedRecipes) {
  const registry::RegistrySet set;
  const std::vector<Row> table = commands::recipe::listing_rows(set);
  const std::vector<Row> parsed = commands::recipe::parsed_rows(commands::recipe::all_recipes(set));
  testsupport::TempDir dir;
  const std::string env = "CORVANECTL_CONFIG_DIR=" + dir.path().string() + " HOME=" + dir.path().string() + " ";
  // Names, model ids, words only in descriptions, mixed case, and nothing at all.
  for (const std::string q : {"qwen", "QWEN3", "nvfp4", "gemma", "Quantisation", "patched", "-", "nvidia/", "", "zzznomatch"}) {
    SCOPED_TRACE(q);
    const std::string want = commands::recipe::search_text(parsed, q);
    EXPECT_EQ(commands::recipe::search_text(table, q), want);
    if (q.empty() || q == "-") continue;  // not a query the command line takes as a plain word
    const auto ran = testsupport::run_corvanectl("search " + q, env);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, want);
  }
}

const builtin::EmbeddedFile kAlpha{"fam/alpha.yaml", "model: org/Alpha-7B\ncontainer: img:1\nruntime: corvane\n"};
const builtin::EmbeddedFile kAlphaAgain{"other/alpha.yaml", "model: org/other\ncontainer: img:1\nruntime: corvane\n"};
const builtin::EmbeddedFile kForeign{"other/foreign.yaml", "model: org/f\ncontainer: img:3\nruntime: elsewhere\n"};
const builtin::EmbeddedFile kBroken{"other/broken.yaml", "model: [\n"};
const builtin::EmbeddedEntry kFamEntries[] = {{nullptr, &kAlpha}};
const builtin::EmbeddedDir kFam{"fam", kFamEntries};
const builtin::EmbeddedEntry kOtherEntries[] = {{nullptr, &kAlphaAgain}, {nullptr, &kBroken}, {nullptr, &kForeign}};
const builtin::EmbeddedDir kOther{"other", kOtherEntries};
const builtin::EmbeddedEntry kRootEntries[] = {{&kFam, nullptr}, {&kOther, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

// The rows `list` builds (from the table for the real tree, by parsing for another) are the
// rows of the parsed recipes, in the same order, with a remote registry mixed in: it holds a
// name the built-in set also holds, one recipe that may not be launched and one that does
// not parse.
TEST(BuiltinListing, ListingRowsAreTheRowsOfTheParsedRecipes) {
  auto fs = std::make_shared<testsupport::MemoryFileSystem>();
  fs->put("/c/team/recipes/alpha.yaml", "model: org/plain\ncontainer: img:1\nruntime: corvane\n");
  fs->put("/c/team/recipes/hooks.yaml", "model: org/h\ncontainer: img:1\nruntime: corvane\npre_exec: [x]\n");
  fs->put("/c/team/recipes/broken.yaml", "model: [\n");
  fs->put("/c/team/recipes/qwen3.6-27b-fp8.yaml", "model: org/shadowed\ncontainer: img:1\nmin_nodes: 3\n");
  for (const builtin::EmbeddedDir* tree : {&builtin::RECIPES, &kTree}) {
    registry::RegistrySet set;
    set.builtin_tree = tree;
    set.remotes.push_back(
        RemoteRegistry{.name = "team", .url = "https://git.example/team", .path = "/c/team"}.with_fs(fs));
    const std::vector<recipe::Recipe> all = commands::recipe::all_recipes(set);
    const std::vector<Row> rows = commands::recipe::listing_rows(set);
    ASSERT_EQ(rows.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(rows[i], recipe::listing::row(all[i]));
  }
}

// The built executable, with no registries configured, prints the listing of the parsed
// built-in recipes byte for byte.
TEST(BuiltinListing, ExecutablePrintsTheListingOfTheParsedBuiltinRecipes) {
  testsupport::TempDir dir;
  const std::string env = "CORVANECTL_CONFIG_DIR=" + dir.path().string() + " HOME=" + dir.path().string() + " ";
  const std::vector<recipe::Recipe> all = commands::recipe::all_recipes(registry::RegistrySet{});
  for (const bool show_all : {false, true}) {
    args::ListArgs a;
    a.all = show_all;
    const auto ran = testsupport::run_corvanectl(show_all ? "list --all" : "list", env);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, commands::recipe::list_text(all, a));
  }
}

}  // namespace
