#pragma once
// A recipe from YAML text, as a built-in of that name would be; the test fails when the
// text does not parse. Header-only: support sources are linked into every test
// executable, this one needs core.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/recipe.hpp"

namespace testsupport {

// The start of the test recipe `model-a`: its model, image and runtime, and the port among
// its defaults; tests add the further defaults they need.
inline const std::string kModelAHead =
    "model: org/model-a\n"
    "container: registry.example/corvane:1.0\n"
    "runtime: corvane\n"
    "defaults:\n"
    "  port: 8000\n";

inline recipe::Recipe parse_recipe(const std::string& text, const std::string& name = "model-a") {
  auto r = recipe::Recipe::parse(name, text, recipe::RecipeSource::builtin("org/" + name + ".yaml"));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : recipe::to_string(r.error()));
  return std::move(r).value();
}

}  // namespace testsupport
