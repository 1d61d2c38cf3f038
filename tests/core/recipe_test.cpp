/*
 * Checks how recipe text becomes a `Recipe` and when that recipe may be launched. `Recipe::parse`
 * gets a name, the YAML text and a source, and refuses text it cannot read or that lacks usable
 * `model` and `container` values. Whether the recipe may run is a separate question for
 * `launchable()`, so a document can parse and still be refused there. Most error cases compare
 * whole messages, positions included, so rewording one in the library means changing it here too.
 * The last test reads the raw form, where these rules do not yet apply.
 */
#include "core/recipe.hpp"
#include "core/recipe/raw.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

using recipe::NotLaunchable;
using recipe::Recipe;
using recipe::RecipeError;
using recipe::RecipeSource;
using scalar::ScalarValue;

// Stops the whole run on a failed parse, because there would be no `Recipe` to return; the
// expectation before that prints the reason. The ternary keeps `error()` from being called on a
// good result.
Recipe parse_ok(std::string_view text, std::string_view name = "r") {
  auto r = Recipe::parse(name, text, RecipeSource::builtin("f/r.yaml"));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : recipe::to_string(r.error()));
  if (!r.ok()) std::abort();
  return *r;
}

std::string parse_error(std::string_view text, std::string_view name = "r") {
  auto r = Recipe::parse(name, text, RecipeSource::builtin("f/r.yaml"));
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : recipe::to_string(r.error());
}

std::string fixture(const std::string& name) {
  return testsupport::read_file(std::string(CORVANECTL_TEST_DATA) + "/recipes/" + name);
}

// Left out, the version becomes `2` and the minimum one node; the maximum, revision and
// description stay empty rather than getting a made-up value.
TEST(Recipe, MinimalDocumentTakesEveryDefault) {
  Recipe r = parse_ok(fixture("minimal.yaml"), "mini");
  EXPECT_EQ(r.name, "mini");
  EXPECT_EQ(r.recipe_version, "2");
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.container, "c");
  EXPECT_FALSE(r.model_revision);
  EXPECT_FALSE(r.foreign_runtime);
  EXPECT_FALSE(r.description);
  EXPECT_EQ(r.min_nodes, 1u);
  EXPECT_FALSE(r.max_nodes);
  EXPECT_TRUE(r.defaults.empty());
  EXPECT_TRUE(r.env.empty());
  EXPECT_TRUE(r.executable_keys.empty());
  EXPECT_TRUE(r.unknown_keys.empty());
  EXPECT_TRUE(r.launchable().ok());
  EXPECT_TRUE(r.is_launchable());
  EXPECT_EQ(r.qualified_name(), "@corvane/mini");
}

// Values under `defaults` keep the type YAML gives them, so `port` is an integer and `host` a
// string, while values under `env` are held as text: `LEVEL` is "3", not a number.
TEST(Recipe, FullDocumentKeepsWhatMatters) {
  Recipe r = parse_ok(fixture("full.yaml"));
  EXPECT_EQ(r.model, "org/model-7b");
  EXPECT_EQ(r.model_revision, "0123abcd");
  EXPECT_EQ(r.container, "corvane/corvane-inference-gb10:latest");
  EXPECT_EQ(r.min_nodes, 2u);
  EXPECT_EQ(r.max_nodes, 2u);
  EXPECT_EQ(r.description, "A model used by the tests.\n");
  EXPECT_EQ(r.defaults.at("port"), ScalarValue::Int(8888));
  EXPECT_EQ(r.defaults.at("host"), ScalarValue::Str("0.0.0.0"));
  EXPECT_EQ(r.defaults.at("gpu_memory_utilization"), ScalarValue::Float(0.9));
  EXPECT_EQ(r.defaults.at("enable_prefix_caching"), ScalarValue::Bool(true));
  EXPECT_EQ(r.defaults.at("tool_call_parser"), ScalarValue::Str("qwen3_coder"));
  EXPECT_EQ(r.env.at("LEVEL"), "3");
  EXPECT_EQ(r.env.at("HTTPS_PROXY"), "http://proxy:3128");
  EXPECT_TRUE(r.unknown_keys.empty());
  EXPECT_TRUE(r.is_launchable());
}

// A key such as `mods` does not stop the parse; it is recorded in `executable_keys` and refused
// only by `launchable()`. `name` ends up among the unknown keys, since a recipe's name comes from
// the argument to `parse`.
TEST(Recipe, ReferenceToolDocumentParsesButIsNotLaunchable) {
  Recipe r = parse_ok(fixture("reference-tool.yaml"));
  EXPECT_EQ(r.recipe_version, "1");
  EXPECT_EQ(r.executable_keys, std::vector<std::string>{"mods"});
  EXPECT_EQ(r.unknown_keys, std::vector<std::string>{"name"});
  EXPECT_EQ(r.description, "One line about it.");
  EXPECT_EQ(r.min_nodes, 1u);
  EXPECT_EQ(r.max_nodes, 1u);
  auto why = r.launchable();
  ASSERT_FALSE(why.ok());
  EXPECT_EQ(recipe::to_string(why.error()),
            "recipe carries executable-content keys [mods]. corvanectl never runs recipe-supplied commands \u2014 "
            "that mechanism is what allowed the tool this replaces to be turned against its users. Move the work "
            "into explicit recipe fields, or run it yourself before launching.");
}

// `model` is checked in full before `container`: ` -x` without a container is reported for its
// dash, not for the missing image. Blank text counts as missing. The dash is looked for after
// leading spaces, but the message quotes the value as written, hence the two spaces in `model:
// -x`.
TEST(Recipe, ValidationErrorsInOrder) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"model: '   '\ncontainer: c\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"container: c\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"runtime: corvane\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"# nothing but a comment\n---\n", "r: recipe has no `model:` \u2014 there is nothing to serve"},
      {"model: m\n", "r: recipe has no `container:` \u2014 there is no image to run"},
      {"model: m\ncontainer: \"\\t\"\n", "r: recipe has no `container:` \u2014 there is no image to run"},
      {"model: ' -x'\n",
       "r: `model:  -x` starts with `-`, so it would be read as an option rather than a value. `RecipeId` forbids "
       "this for the same reason: a leading dash lets a name be parsed as a flag."},
      {"model: m\ncontainer: --privileged\n",
       "r: `container: --privileged` starts with `-`, so it would be read as an option rather than a value. "
       "`RecipeId` forbids this for the same reason: a leading dash lets a name be parsed as a flag."},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

TEST(Recipe, ReaderErrorsAreParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"model: m\nmodel: n\ncontainer: c\n", "r: could not parse recipe: duplicate field `model` at line 2 column 1"},
      {"- model\n", "r: could not parse recipe: invalid type: sequence, expected struct RawRecipe at line 1 column 1"},
      {"just text\n",
       "r: could not parse recipe: invalid type: string \"just text\", expected struct RawRecipe at line 1 column 1"},
      {"model: m\ncontainer: c\nmax_nodes: -1\n",
       "r: could not parse recipe: max_nodes: invalid value: integer `-1`, expected u32 at line 3 column 12"},
      {"model: m\ncontainer: c\nmax_nodes: 4294967296\n",
       "r: could not parse recipe: max_nodes: invalid value: integer `4294967296`, expected u32 at line 3 column 12"},
      {"model: m\ncontainer: c\nmin_nodes: \"2\"\n",
       "r: could not parse recipe: min_nodes: invalid type: string \"2\", expected u32 at line 3 column 12"},
      {"model: m\ncontainer: c\nsolo_only: 'true'\n",
       "r: could not parse recipe: solo_only: invalid type: string \"true\", expected a boolean at line 3 column 12"},
      {"model: [a]\ncontainer: c\n",
       "r: could not parse recipe: model: invalid type: sequence, expected a string at line 1 column 8"},
      {"model: m\ncontainer: c\ndefaults:\n  port: [1]\n",
       "r: could not parse recipe: defaults.port: data did not match any variant of untagged enum ScalarValue at "
       "line 4 column 9"},
      {"model: m\ncontainer: c\ndefaults:\n  port: ~\n",
       "r: could not parse recipe: defaults.port: data did not match any variant of untagged enum ScalarValue at "
       "line 4 column 9"},
      {"model: m\ncontainer: c\ndefaults:\n  a: 1\n  a: 2\n",
       "r: could not parse recipe: defaults: duplicate entry with key `a` at line 5 column 3"},
      {"model: m\ncontainer: c\nenv:\n  A: {b: 1}\n",
       "r: could not parse recipe: env.A: invalid type: map, expected a string at line 4 column 6"},
      {"model: m\ncontainer: c\ndefaults: 5\n",
       "r: could not parse recipe: defaults: invalid type: integer `5`, expected a map at line 3 column 11"},
      // Only an empty value is an empty mapping or an empty document; an explicit null is not.
      {"model: m\ncontainer: c\nenv: ~\n",
       "r: could not parse recipe: env: invalid type: unit value, expected a map at line 3 column 6"},
      {"model: m\ncontainer: c\nmetadata: null\n",
       "r: could not parse recipe: metadata: invalid type: unit value, expected a map at line 3 column 11"},
      {"~\n", "r: could not parse recipe: invalid type: unit value, expected struct RawRecipe at line 1 column 1"},
      {"model: m\n---\ncontainer: c\n",
       "r: could not parse recipe: the text holds more than one YAML document; only one is allowed at line 2 "
       "column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;

  auto r = Recipe::parse("r", "model: [\n", RecipeSource::builtin("x"));
  ASSERT_FALSE(r.ok());
  // The outer message already contains the cause, and the chain gives the cause again as its
  // second entry.
  base::Error e = recipe::to_error(r.error());
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[0], recipe::to_string(r.error()));
  EXPECT_EQ(e.chain()[0], "r: could not parse recipe: " + e.chain()[1]);
}

// An empty `runtime:` counts as none, and the name is compared by exact case. Executable keys are
// not listed in document order: `builder` comes first in the text but second in the message.
// `command` is not one of them.
TEST(Recipe, Runtimes) {
  struct Case {
    const char* text;
    const char* want;  // empty: launchable
  };
  const Case cases[] = {
      {"model: m\ncontainer: c\nruntime: corvane\n", ""},
      {"model: m\ncontainer: c\nruntime: Corvane\n",
       "recipe targets runtime `Corvane`; corvanectl launches the `corvane` runtime only"},
      {"model: m\ncontainer: c\nruntime: \"\"\n",
       "recipe declares no `runtime:` (schema version 2). The reference tool guessed one by inspecting the command "
       "template; corvanectl does not guess what to execute."},
      {"model: m\ncontainer: c\nrecipe_version: 1\n",
       "recipe declares no `runtime:` (schema version 1). The reference tool guessed one by inspecting the command "
       "template; corvanectl does not guess what to execute."},
      {"model: m\ncontainer: c\nruntime: corvane\nbuilder: x\npre_exec: y\ncommand: rm -rf /\n",
       "recipe carries executable-content keys [pre_exec, builder]. corvanectl never runs recipe-supplied commands "
       "\u2014 that mechanism is what allowed the tool this replaces to be turned against its users. Move the work "
       "into explicit recipe fields, or run it yourself before launching."},
  };
  for (const auto& c : cases) {
    Recipe r = parse_ok(c.text);
    auto why = r.launchable();
    EXPECT_EQ(why.ok() ? "" : recipe::to_string(why.error()), std::string(c.want)) << c.text;
  }
  // An empty `mods` list still counts as executable content, and that reason outranks the foreign
  // runtime.
  Recipe r = parse_ok("model: m\ncontainer: c\nruntime: vllm\nExec: 1\nmods: []\nzz: 2\n");
  EXPECT_EQ(r.unknown_keys, (std::vector<std::string>{"Exec", "zz"}));
  EXPECT_EQ(r.launchable().error().kind, NotLaunchable::Kind::ExecutableContent);
}

// The minimum is settled first: at least 1, or at least 2 with `cluster_only`. The maximum comes
// from `max_nodes`, or is 1 with `solo_only`, and is raised to the minimum if it lies below. So
// `solo_only` with `min_nodes: 4` gives 4 and 4, and a minimum of 3 with a maximum of 2 gives 3
// and 3. A null counts as left out.
TEST(Recipe, NodeCounts) {
  struct Case {
    const char* keys;
    std::uint32_t least;
    std::optional<std::uint32_t> greatest;
  };
  const Case cases[] = {
      {"", 1, std::nullopt},
      {"min_nodes: 0\n", 1, std::nullopt},
      {"cluster_only: true\n", 2, std::nullopt},
      {"solo_only: true\nmin_nodes: 4\n", 4, 4},
      {"solo_only: true\ncluster_only: true\n", 2, 2},
      {"min_nodes: 3\nmax_nodes: 2\n", 3, 3},
      {"max_nodes: 1\nsolo_only: false\n", 1, 1},
      {"min_nodes: !!int 2\nmax_nodes: 4294967295\n", 2, 4294967295u},
      {"min_nodes: ~\nmax_nodes:\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    Recipe r = parse_ok(std::string("model: m\ncontainer: c\n") + c.keys);
    EXPECT_EQ(r.min_nodes, c.least) << c.keys;
    EXPECT_EQ(r.max_nodes, c.greatest) << c.keys;
  }
}

// A top-level `description` wins even when it is empty. Below `metadata` only a string is used; a
// number or a list is dropped without an error, unlike a wrong type in `min_nodes`.
TEST(Recipe, Description) {
  struct Case {
    const char* keys;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"metadata:\n  description: from metadata\n", "from metadata"},
      {"metadata:\n  description: !note tagged text\n", "tagged text"},
      {"metadata:\n  description: 5\n", std::nullopt},
      {"metadata:\n  description: [a]\n", std::nullopt},
      {"description: ''\nmetadata:\n  description: ignored\n", ""},
      {"description: top\n", "top"},
      {"metadata:\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Recipe r = parse_ok(std::string("model: m\ncontainer: c\n") + c.keys);
    EXPECT_EQ(r.description, c.want) << c.keys;
  }
}

// A local recipe goes by its path as given, and the name passed to `parse` plays no part there.
// For a remote source the registry's name, not its URL, forms the prefix.
TEST(Recipe, QualifiedNames) {
  auto make = [](RecipeSource s) { return *Recipe::parse("x", "model: m\ncontainer: c\n", std::move(s)); };
  EXPECT_EQ(make(RecipeSource::builtin("f/x.yaml")).qualified_name(), "@corvane/x");
  EXPECT_EQ(make(RecipeSource::remote("lab", "https://example.org/lab.git")).qualified_name(), "@lab/x");
  EXPECT_EQ(make(RecipeSource::local("./here/x.yaml")).qualified_name(), "./here/x.yaml");
}

TEST(Recipe, HostileDocumentsAreRefusedNotFatal) {
  // Starting from ten items, each further line holds ten aliases of the line before. From `b` to
  // `j` that is nine steps, so a text of a few hundred bytes would stand for 10^10 items if
  // expanded.
  std::string laughs = "model: &a [x,x,x,x,x,x,x,x,x,x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("k") + c + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" +
              prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
    prev = c;
  }
  EXPECT_NE(parse_error(laughs).find("aliases expand the document"), std::string::npos);
  // The length is given explicitly because a plain literal would end at the zero byte.
  for (std::string text : {std::string("\x00\x01", 2), std::string("model: \"\\xZZ\"\n"), std::string("{{{{"),
                           std::string("model: m\ncontainer: c\n\t- bad\n"), std::string(300, '[')}) {
    EXPECT_NE(parse_error(text).find("r: could not parse recipe: "), std::string::npos);
  }
}

// `mode` is a known field and stays out of `extra`. The four keys that land there are `run`,
// `mods`, `builder` and `alpha`; `unknown_keys()` leaves out the two executable ones and sorts the
// rest. A null value does not drop its key, and the missing `container` is no error at this stage.
TEST(RawRecipe, KeepsTheDocumentAsWritten) {
  auto raw = recipe::raw::RawRecipe::read("model: m\nmode: x\nrun: 1\nmods: [a]\nbuilder: b\nalpha: ~\n");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->mode, "x");
  EXPECT_EQ(raw->extra.size(), 4u);
  EXPECT_EQ(raw->unknown_keys(), (std::vector<std::string>{"alpha", "run"}));
}

}  // namespace
