/*
 * Checks how recipe references are parsed, resolved and listed across built-in recipes and remote
 * registries. Most tests share a fixture that joins a small embedded tree with registries reading
 * from one in-memory file system; a lookup goes from text through parse and resolve to a recipe or
 * to an error compared in its rendered form. A test that needs another file adds it to that file
 * system before it resolves. The last test leaves the built-in tree unset and so runs against the
 * recipes really embedded in the program.
 */
#include "core/registry.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "support/fake_fs.hpp"

namespace {

using registry::ListedRecipe;
using registry::RecipeRef;
using registry::RegistrySet;
using registry::ResolveError;
using registry::remote::RemoteRegistry;

constexpr const char* kRemoteRecipe = "model: org/model\ncontainer: img:1\nruntime: corvane\n";
// The flow sequence is never closed, so the YAML reader itself fails and its error ends up as the
// cause under the recipe error.
constexpr const char* kBroken = "model: [\n";

// The order of the rules shows in the overlaps. `@team/x.yaml` is qualified even though it ends in
// `.yaml`, because a registry and a name are both present. With either half empty, as in `@team/`
// or `@/x`, the slash makes it a file. `@team` has no slash and no suffix, so it stays bare. The
// suffix match is case-sensitive, which leaves `X.YAML` bare.
TEST(RecipeRef, ParsesByTheFirstRuleThatApplies) {
  struct Case {
    const char* text;
    RecipeRef want;
  };
  const Case cases[] = {
      {"qwen3-8b", RecipeRef::bare("qwen3-8b")},
      {"", RecipeRef::bare("")},
      {"@team/qwen3-8b", RecipeRef::qualified("team", "qwen3-8b")},
      {"@team/sub/x", RecipeRef::qualified("team", "sub/x")},
      {"@team/x.yaml", RecipeRef::qualified("team", "x.yaml")},
      {"@team", RecipeRef::bare("@team")},
      {"@team/", RecipeRef::file("@team/")},
      {"@/x", RecipeRef::file("@/x")},
      {"./x.yaml", RecipeRef::file("./x.yaml")},
      {"x.yml", RecipeRef::file("x.yml")},
      {".yml", RecipeRef::file(".yml")},
      {"X.YAML", RecipeRef::bare("X.YAML")},
  };
  for (const auto& c : cases) {
    RecipeRef got = RecipeRef::parse(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // Rendering must give back the typed text exactly, since error messages quote it to the user.
    EXPECT_EQ(got.to_string(), c.text);
  }
}

// A built-in tree of three recipes, one of them invalid.
const builtin::EmbeddedFile kLlama{"fam/llama.yaml", kRemoteRecipe};
const builtin::EmbeddedFile kShared{"fam/shared.yaml", kRemoteRecipe};
const builtin::EmbeddedFile kBrokenBuiltin{"fam/broken.yaml", kBroken};
// An entry sets one of its two pointers, directory or file, and leaves the other null. The
// directory `fam` is not part of a recipe's name: `fam/llama.yaml` is found as `llama`.
const builtin::EmbeddedEntry kFamEntries[] = {{nullptr, &kBrokenBuiltin}, {nullptr, &kLlama}, {nullptr, &kShared}};
const builtin::EmbeddedDir kFam{"fam", kFamEntries};
const builtin::EmbeddedEntry kRootEntries[] = {{&kFam, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

class Resolution : public ::testing::Test {
 protected:
  // The overlaps drive the expected results below: `shared` is built in and in both remotes,
  // `mixtral` is in both remotes, `mistral` is in beta alone, and `broken` is invalid as a
  // built-in but valid in alpha.
  void SetUp() override {
    for (const char* f : {"shared", "mixtral", "My_Recipe", "broken", "sub/deep"}) put("alpha", f, kRemoteRecipe);
    put("alpha", "bad", kBroken);
    for (const char* f : {"shared", "mixtral", "mistral"}) put("beta", f, kRemoteRecipe);
    set.builtin_tree = &kTree;
    for (const char* name : {"alpha", "beta"}) {
      set.remotes.push_back(
          RemoteRegistry{.name = name, .url = std::string("file:///srv/") + name, .path = std::string("/c/") + name}
              .with_fs(fs));
    }
    // A registry without a file system acts as an empty one: `@gamma/x` is an ordinary miss, and
    // the listing gets no entries from it.
    set.remotes.push_back(RemoteRegistry{.name = "gamma", .url = "u", .path = "/c/gamma"});  // never bound
  }
  void put(const std::string& reg, const std::string& name, const char* text) {
    fs->put("/c/" + reg + "/recipes/" + name + ".yaml", text);
  }
  // An unexpected success is recorded here and gives an empty string, so the caller's loop goes on
  // to its remaining cases instead of reading an error that is not there.
  std::string error_of(std::string_view text) {
    auto r = set.resolve(RecipeRef::parse(text));
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? "" : registry::to_string(r.error());
  }

  // Shared with alpha and beta, so a file put after SetUp is visible to later lookups.
  std::shared_ptr<testsupport::MemoryFileSystem> fs = std::make_shared<testsupport::MemoryFileSystem>();
  RegistrySet set;
};

TEST_F(Resolution, FindsRecipesFromTheRightSource) {
  struct Case {
    const char* text;
    const char* qualified;
  };
  const Case cases[] = {
      {"shared", "@corvane/shared"},  // built in wins over both remotes, no ambiguity
      {"llama", "@corvane/llama"},
      {"@corvane/llama", "@corvane/llama"},
      {"@beta/mixtral", "@beta/mixtral"},
      {"@alpha/shared", "@alpha/shared"},
      {"mistral", "@beta/mistral"},
      {"@alpha/sub/deep", "@alpha/sub/deep"},  // nested files are reached only when qualified
  };
  for (const auto& c : cases) {
    auto r = set.resolve(RecipeRef::parse(c.text));
    ASSERT_TRUE(r.ok()) << c.text << ": " << registry::to_string(r.error());
    EXPECT_EQ(r->qualified_name(), c.qualified);
  }
  // A remote source carries the registry's name and URL, while a built-in one carries the path
  // inside the tree, including the directory that the recipe name leaves out.
  auto remote = set.resolve(RecipeRef::parse("mistral"));
  EXPECT_EQ(remote->source, recipe::RecipeSource::remote("beta", "file:///srv/beta"));
  auto built = set.resolve(RecipeRef::parse("llama"));
  EXPECT_EQ(built->source, recipe::RecipeSource::builtin("fam/llama.yaml"));
}

// Suggestions come closest first: `mixtrl` is one edit from mixtral and two from mistral. A miss
// in `corvane` may be offered names held by remotes, such as beta's mistral, but `@alpha/mistral`
// is not pointed to beta. A file reference such as `./my.yaml` is reported as an unknown name
// under its full text.
TEST_F(Resolution, FailuresSayWhatExistsInstead) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"mixtral", "`mixtral` is ambiguous \u2014 it exists in alpha and beta. Qualify it, e.g. `@alpha/mixtral`."},
      {"@corvane/mistral", "no recipe named `mistral` in registry `corvane`. Did you mean mistral, mixtral?"},
      {"@corv/x", "no registry named `corv`. Did you mean corvane?"},
      {"@delta/x", "no registry named `delta`. Did you mean beta?"},
      {"@builtin/llama", "no registry named `builtin`"},
      {"./my.yaml", "no recipe named `./my.yaml`"},
      {"sub/deep", "no recipe named `sub/deep`"},
      {"@team", "no recipe named `@team`"},
      {"My_Recipe", "no recipe named `My_Recipe` in registry `alpha`"},  // listed, but never loadable
      {"mixtrl", "no recipe named `mixtrl`. Did you mean mixtral, mistral?"},  // held twice, named once
      {"", "no recipe named ``"},
      {"@alpha/mistral", "no recipe named `mistral` in registry `alpha`. Did you mean mixtral?"},
      {"@gamma/x", "no recipe named `x` in registry `gamma`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;

  auto amb = set.resolve(RecipeRef::parse("mixtral"));
  ASSERT_FALSE(amb.ok());
  EXPECT_EQ(amb.error().kind, ResolveError::Kind::Ambiguous);
  EXPECT_EQ(amb.error().registries, (std::vector<std::string>{"alpha", "beta"}));
  // With no registries to list, the example falls back to the word `registry` rather than taking
  // the first entry of an empty vector.
  ResolveError nobody;
  nobody.kind = ResolveError::Kind::Ambiguous;
  nobody.name = "x";
  EXPECT_EQ(registry::to_string(nobody), "`x` is ambiguous \u2014 it exists in . Qualify it, e.g. `@registry/x`.");
}

// A recipe whose file is there but refused says why, and is never offered as a suggestion.
TEST_F(Resolution, ARefusedRecipeSaysWhyAndIsNeverSuggested) {
  put("beta", "passwd", kRemoteRecipe);
  // The file stays in place and only its reading fails, which is what separates a refusal from a
  // missing recipe. The trailing `injected failure` expected below is not part of this text.
  fs->fail_on("/c/beta/recipes/passwd.yaml", "refusing to read /c/beta/recipes/passwd.yaml: it lies outside /c/beta");
  const std::string why = "passwd: refusing to read /c/beta/recipes/passwd.yaml: it lies outside /c/beta: injected failure";
  // `passw` is a single edit from `passwd`, near enough to be suggested if the refused file
  // counted as a candidate.
  const std::pair<const char*, std::string> cases[] = {
      {"@beta/passwd", why},
      {"passwd", why},
      {"@beta/passw", "no recipe named `passw` in registry `beta`"},
      {"passw", "no recipe named `passw`"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(text), want) << text;
  auto r = set.resolve(RecipeRef::parse("@beta/passwd"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().recipe.kind, recipe::RecipeError::Kind::Refused);
}

TEST_F(Resolution, AFoundRecipeThatDoesNotParseIsThatError) {
  const std::pair<const char*, const char*> cases[] = {
      {"broken", "broken"}, {"@corvane/broken", "broken"}, {"bad", "bad"}, {"@alpha/bad", "bad"}};
  for (const auto& [text, name] : cases) {
    auto r = set.resolve(RecipeRef::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    ASSERT_EQ(r.error().kind, ResolveError::Kind::Recipe) << text;
    // For this kind the registry layer adds no wording of its own; the recipe error is rendered
    // unchanged.
    EXPECT_EQ(registry::to_string(r.error()), recipe::to_string(r.error().recipe));
    base::Error e = registry::to_error(r.error());
    EXPECT_TRUE(e.message().starts_with(std::string(name) + ": could not parse recipe")) << e.message();
    EXPECT_EQ(e.causes().size(), 1u);  // the reader's error
  }
  // The valid remote `broken` is never reached once the built-in one failed.
  EXPECT_TRUE(set.resolve(RecipeRef::parse("@alpha/broken")).ok());
}

// Names held by several sources are listed once per source, and invalid recipes such as `bad`
// appear too. `My_Recipe` comes before `bad` because uppercase letters sort first in byte order.
// The nested `sub/deep` is left out although `@alpha/sub/deep` resolves.
TEST_F(Resolution, ListsBuiltinsThenEachRegistryInOrder) {
  std::vector<ListedRecipe> want = {
      {"broken", "corvane"}, {"llama", "corvane"},     {"shared", "corvane"}, {"My_Recipe", "alpha"},
      {"bad", "alpha"},      {"broken", "alpha"},      {"mixtral", "alpha"},  {"shared", "alpha"},
      {"mistral", "beta"},   {"mixtral", "beta"},      {"shared", "beta"},
  };
  EXPECT_EQ(set.list(), want);
}

// Depends on a recipe of this name being embedded under `qwen3.6/`; renaming or moving it means
// changing this test as well.
TEST(RealBuiltinSet, BuiltinNamesHideRemoteOnes) {
  auto fs = std::make_shared<testsupport::MemoryFileSystem>();
  fs->put("/c/team/recipes/qwen3.6-27b-fp8.yaml", kRemoteRecipe);
  RegistrySet set{{RemoteRegistry{.name = "team", .url = "u", .path = "/c/team"}.with_fs(fs)}};
  auto r = set.resolve(RecipeRef::parse("qwen3.6-27b-fp8"));
  ASSERT_TRUE(r.ok()) << registry::to_string(r.error());
  EXPECT_EQ(r->source, recipe::RecipeSource::builtin("qwen3.6/qwen3.6-27b-fp8.yaml"));
  EXPECT_TRUE(set.resolve(RecipeRef::parse("@team/qwen3.6-27b-fp8")).ok());

  auto listed = set.list();
  ASSERT_FALSE(listed.empty());
  // The extra one is team's copy: a built-in hides it from unqualified lookups but not from the
  // listing, where it comes last.
  EXPECT_EQ(listed.size(), builtin::all().size() + 1);
  EXPECT_EQ(listed.back(), (ListedRecipe{"qwen3.6-27b-fp8", "team"}));
}

}  // namespace
