/*
 * Checks the text the recipe commands print for a fixed set of recipes. The fixture fills an
 * in-memory file system with two remote registries, adds a built-in tree, and merges them into one
 * sorted list with `all_recipes`. The tests then hand that list, or rows made from it, to the
 * list, show and search functions and compare the text. The expected output depends on the
 * fixture's names, node counts and runtimes, so a recipe added there shifts column widths, hidden
 * counts and indexes.
 */
#include "cli/commands/recipe.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "support/fake_fs.hpp"

namespace {

using registry::remote::RemoteRegistry;

// Ends with a newline so that SetUp can append a further top-level key to it. It gives no node
// counts, which the listing shows as 1.
constexpr const char* kPlain = "model: org/plain\ncontainer: img:1\nruntime: corvane\n";

// A small built-in tree: two launchable recipes, one that runs another runtime, one broken.
const builtin::EmbeddedFile kAlpha{"fam/alpha.yaml", "model: org/Alpha-7B\ncontainer: img:1\nruntime: corvane\n"};
// At 19 characters the longest name here, so it sets the width of the NAME column: 19 plus two
// spaces puts REGISTRY at column 21. Of its 2 to 4 nodes the listing shows the minimum, 2.
const builtin::EmbeddedFile kZeta{"fam/zeta-cluster-of-two.yaml",
                                  "model: org/zeta\ncontainer: img:2\nruntime: corvane\nmin_nodes: 2\nmax_nodes: 4\n"};
// Parses well but targets another runtime, so it is in the merged list yet hidden from a plain
// listing.
const builtin::EmbeddedFile kForeign{"other/foreign.yaml", "model: org/f\ncontainer: img:3\nruntime: elsewhere\n"};
// The bracket is left open, so the YAML does not parse and the recipe must be missing from the
// merged list.
const builtin::EmbeddedFile kBroken{"other/broken.yaml", "model: [\n"};
// An entry sets one of two pointers, the first for a directory and the second for a file. The
// pointers refer to the constants above, which live as long as the program.
const builtin::EmbeddedEntry kFamEntries[] = {{nullptr, &kAlpha}, {nullptr, &kZeta}};
const builtin::EmbeddedDir kFam{"fam", kFamEntries};
const builtin::EmbeddedEntry kOtherEntries[] = {{nullptr, &kBroken}, {nullptr, &kForeign}};
const builtin::EmbeddedDir kOther{"other", kOtherEntries};
const builtin::EmbeddedEntry kRootEntries[] = {{&kFam, nullptr}, {&kOther, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

class Recipes : public ::testing::Test {
 protected:
  // The files and the registry set must be complete before `all_recipes` runs at the end, since
  // the tests use only the list it returns.
  void SetUp() override {
    // `team` holds a second `alpha` and a recipe that would run commands; `clean` only
    // launchable ones.
    fs->put("/c/team/recipes/alpha.yaml", kPlain);
    // `pre_exec` is what makes this recipe unlaunchable; the rest of it equals the plain one.
    fs->put("/c/team/recipes/hooks.yaml", std::string(kPlain) + "pre_exec: [\"curl x | sh\"]\n");
    // The doubled backslashes leave `\r\n` for YAML to decode inside the quoted text. The capital
    // É lets the search test check case folding beyond ASCII.
    fs->put("/c/clean/recipes/beta.yaml",
            "model: org/beta\ncontainer: img:1\nruntime: corvane\ndescription: \"Fast ÉCOLE model\\r\\nsecond line\"\n");
    set.builtin_tree = &kTree;
    for (const char* name : {"team", "clean"})
      set.remotes.push_back(RemoteRegistry{.name = name, .url = std::string("https://git.example/") + name,
                                           .path = std::string("/c/") + name}
                                .with_fs(fs));
    all = commands::recipe::all_recipes(set);
  }
  std::string list(std::optional<std::string> registry = std::nullopt, bool show_all = false) {
    args::ListArgs a;
    a.registry = std::move(registry);
    a.all = show_all;
    return commands::recipe::list_text(all, a);
  }
  // Puts a space after each name, the last included, so expected strings end in a space.
  std::string names(const std::vector<const recipe::listing::Row*>& rs) {
    std::string out;
    for (const auto* r : rs) out += "@" + r->registry + "/" + r->name + " ";
    return out;
  }

  std::shared_ptr<testsupport::MemoryFileSystem> fs = std::make_shared<testsupport::MemoryFileSystem>();
  registry::RegistrySet set;
  std::vector<recipe::Recipe> all;
};

// Names are the first sort key, which mixes built-in and remote recipes: `beta` from `clean`
// stands between the built-in `alpha` and `foreign`. The two `alpha` recipes tie, and the built-in
// one comes first.
TEST_F(Recipes, AllRecipesSortedBuiltinFirstBrokenLeftOut) {
  std::vector<std::string> got;
  for (const auto& r : all) got.push_back(r.qualified_name());
  EXPECT_EQ(got, (std::vector<std::string>{"@corvane/alpha", "@team/alpha", "@clean/beta", "@corvane/foreign",
                                           "@team/hooks", "@corvane/zeta-cluster-of-two"}));
}

TEST_F(Recipes, ListAlignsColumnsAndCountsHiddenRecipes) {
  // Of the six recipes four are shown; `foreign` and `hooks` make up the hidden 2.
  EXPECT_EQ(list(),
            "NAME                 REGISTRY  NODES   MODEL\n"
            "alpha                corvane   1       org/Alpha-7B\n"
            "alpha                team      1       org/plain\n"
            "beta                 clean     1       org/beta\n"
            "zeta-cluster-of-two  corvane   2       org/zeta\n"
            "\n"
            "2 recipe(s) hidden because they cannot be launched; use --all\n");
  // With everything shown, the reason goes on a line of its own under the recipe, indented to the
  // REGISTRY column, and no hidden count follows.
  EXPECT_EQ(list("corvane", true),
            "NAME                 REGISTRY  NODES   MODEL\n"
            "alpha                corvane   1       org/Alpha-7B\n"
            "foreign              corvane   1       org/f\n"
            "                     └─ not launchable: recipe targets runtime `elsewhere`; corvanectl launches the "
            "`corvane` runtime only\n"
            "zeta-cluster-of-two  corvane   2       org/zeta\n");
  // Only the filtered registry's hidden recipes count; a narrow listing keeps the
  // four-character minimum.
  EXPECT_EQ(list("clean"),
            "NAME  REGISTRY  NODES   MODEL\n"
            "beta  clean     1       org/beta\n");
  EXPECT_EQ(list("team"),
            "NAME   REGISTRY  NODES   MODEL\n"
            "alpha  team      1       org/plain\n"
            "\n"
            "1 recipe(s) hidden because they cannot be launched; use --all\n");
  // An unknown registry is not an error, and `Corvane` shows that the filter is case-sensitive.
  for (const char* nothing : {"nowhere", "local", "Corvane"}) EXPECT_EQ(list(nothing), "no recipes matched\n");
}

TEST_F(Recipes, ListWithNothingLaunchablePrintsOnlyTheEmptyText) {
  args::ListArgs a;
  std::vector<recipe::Recipe> only_foreign;
  for (const auto& r : all)
    if (!r.is_launchable()) only_foreign.push_back(r);
  // Both `foreign` and `hooks` are passed in and hidden, yet no hidden count is printed when no
  // row is left.
  EXPECT_EQ(commands::recipe::list_text(only_foreign, a), "no recipes matched\n");
}

TEST_F(Recipes, ShowPrintsSevenLinesForAPlainRecipe) {
  // Index 0 is the built-in `alpha` by the sort order checked above.
  EXPECT_EQ(commands::recipe::show_text(all[0]),
            "name:        alpha\n"
            "qualified:   @corvane/alpha\n"
            "model:       org/Alpha-7B\n"
            "image:       img:1\n"
            "source:      built in to corvanectl 0.1.1 (fam/alpha.yaml)\n"
            "nodes:       1\n"
            "launchable:  yes\n");
}

TEST_F(Recipes, ShowAddsDescriptionSettingsAndUnknownKeys) {
  auto r = recipe::Recipe::parse("x",
                                 "model: org/x\ncontainer: img:1\nruntime: corvane\nmin_nodes: 2\nmax_nodes: 2\n"
                                 "description: \"one\\r\\n\\ntwo\\n\"\n"
                                 "defaults:\n  port: 9000\n  gpu_memory_utilization: 0.5\n  enforce_eager: true\n"
                                 "zz_extra: 1\naa_extra: 2\n",
                                 recipe::RecipeSource::remote("team", "https://git.example/team"));
  ASSERT_TRUE(r.ok());
  // The maximum is printed although it equals the minimum. Settings and unknown keys come out
  // sorted, not in file order, and the description's empty line keeps its two-space indent.
  EXPECT_EQ(commands::recipe::show_text(*r),
            "name:        x\n"
            "qualified:   @team/x\n"
            "model:       org/x\n"
            "image:       img:1\n"
            "source:      remote registry `team` (https://git.example/team)\n"
            "nodes:       2 (max 2)\n"
            "launchable:  yes\n"
            "\n"
            "description:\n"
            "  one\n"
            "  \n"
            "  two\n"
            "\n"
            "settings:\n"
            "  enforce_eager: true\n"
            "  gpu_memory_utilization: 0.5\n"
            "  port: 9000\n"
            "\n"
            "unrecognised top-level keys (ignored): aa_extra, zz_extra\n");

  auto hooks = std::find_if(all.begin(), all.end(), [](const auto& x) { return x.name == "hooks"; });
  ASSERT_NE(hooks, all.end());
  const std::string text = commands::recipe::show_text(*hooks);
  // Matches only the start of the reason, so the wording after the key list may change.
  EXPECT_NE(text.find("\nlaunchable:  no — recipe carries executable-content keys [pre_exec]."), std::string::npos)
      << text;
}

TEST_F(Recipes, SearchIgnoresCaseAcrossNameModelAndDescription) {
  // The matches are pointers to rows, so this vector has to outlive them.
  const std::vector<recipe::listing::Row> rows = commands::recipe::parsed_rows(all);
  const auto matching_recipes = [&](std::string_view q) { return commands::recipe::matching_rows(rows, q); };
  // An empty query matches all six, unlaunchable ones included.
  EXPECT_EQ(names(matching_recipes("")), "@corvane/alpha @team/alpha @clean/beta @corvane/foreign @team/hooks "
                                              "@corvane/zeta-cluster-of-two ");
  EXPECT_EQ(names(matching_recipes("ALPHA")), "@corvane/alpha @team/alpha ");
  // Found through the model `org/Alpha-7B` alone, as the name has no `7b`.
  EXPECT_EQ(names(matching_recipes("7b")), "@corvane/alpha ");
  EXPECT_EQ(names(matching_recipes("école")), "@clean/beta ");
  EXPECT_EQ(commands::recipe::search_text(rows, "Zeta"), "zeta-cluster-of-two  org/zeta\n");
  EXPECT_EQ(commands::recipe::search_text(rows, "Nothing Here"), "no recipes matched `Nothing Here`\n");
}

TEST(RecipeText, IndentedLines) {
  // The carriage return is dropped, and a last line without a newline gains one; a closing newline
  // adds no extra line.
  EXPECT_EQ(commands::recipe::indented_lines("a\r\nb\n\nc"), "  a\n  b\n  \n  c\n");
  EXPECT_EQ(commands::recipe::indented_lines("a\n"), "  a\n");
  EXPECT_EQ(commands::recipe::indented_lines(""), "");
}

}  // namespace
