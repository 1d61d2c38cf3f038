// The debug forms of the core library's typed errors.
#include "core/debug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row pairs the output of debug() with the full expected text. A variant prints its name,
// then either one value in parentheses or named fields in braces, and only the fields that belong
// to that variant.
TEST(CoreErrorDebug, ShowsEachVariantWithItsFields) {
  using recipe::NotLaunchable;
  using recipe::RecipeError;
  using registry::ResolveError;
  using docker::translate::TranslateError;
  // This value and the alias conflict are printed on their own and again inside a TranslateError,
  // where the same text must appear as the source field.
  const NotLaunchable exec{NotLaunchable::Kind::ExecutableContent, {"command", "entrypoint"}, ""};
  const flags::AliasConflict alias{"a", "b", "--max-model-len"};
  // The quotes inside the message must come out escaped, and the pair 3, 5 becomes line and
  // column.
  RecipeError parse{RecipeError::Kind::Parse, "x", {"bad \"value\"", "defaults", {3, 5}}, "", ""};
  ResolveError nowhere;
  nowhere.kind = ResolveError::Kind::NotFoundAnywhere;
  nowhere.name = "qwen";
  nowhere.close = {"qwen3"};
  // Wraps a recipe error. The wrapper's own name and close fields stay unfilled and must not show
  // up in the output.
  ResolveError inner;
  inner.kind = ResolveError::Kind::Recipe;
  inner.recipe = {RecipeError::Kind::MissingModel, "x", {}, "", ""};
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {debug(exec), R"(ExecutableContent(["command", "entrypoint"]))"},
      {debug(NotLaunchable{NotLaunchable::Kind::ForeignRuntime, {}, "other"}), R"(ForeignRuntime("other"))"},
      {debug(alias), R"(AliasConflict { first: "a", second: "b", flag: "--max-model-len" })"},
      {debug(parse), R"(Parse { name: "x", source: Error { message: "bad \"value\"", path: "defaults", line: 3, column: 5 } })"},
      {debug(RecipeError{RecipeError::Kind::FlagShaped, "x", {}, "model", "-m"}),
       R"(FlagShaped { name: "x", field: "model", value: "-m" })"},
      {debug(RecipeError{RecipeError::Kind::Refused, "x", {}, "", "", "", "x.yaml is not a regular file"}),
       R"(Refused { name: "x", reason: "x.yaml is not a regular file" })"},
      {debug(nowhere), R"(NotFoundAnywhere { name: "qwen", close: ["qwen3"] })"},
      {debug(inner), R"(Recipe(MissingModel { name: "x" }))"},
      {debug(TranslateError{TranslateError::NotLaunchable{"x", exec}}),
       R"(NotLaunchable { name: "x", source: ExecutableContent(["command", "entrypoint"]) })"},
      {debug(TranslateError{TranslateError::AliasConflict{"x", alias}}),
       R"(AliasConflict { name: "x", source: AliasConflict { first: "a", second: "b", flag: "--max-model-len" } })"},
      {debug(TranslateError{TranslateError::NodeCountMismatch{"x", 2, 1}}),
       R"(NodeCountMismatch { name: "x", required: 2, supplied: 1 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
