// The built-in recipe set is listed by `list`, `search` and the agent's recipe listing:
// walking it and parsing all of its recipes must stay far below what a person notices
// at start-up.

#include <benchmark/benchmark.h>

#include "core/recipe.hpp"
#include "recipes/builtin.hpp"

namespace {

void BM_ListBuiltin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(builtin::all());
}
BENCHMARK(BM_ListBuiltin);

void BM_ParseAllBuiltin(benchmark::State& state) {
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& b : builtin::all()) {
      auto r = recipe::Recipe::parse(b.name, b.text, recipe::RecipeSource::builtin(std::string(b.path)));
      benchmark::DoNotOptimize(r);
      parsed += r.ok();
    }
  }
  state.counters["recipes"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAllBuiltin)->Unit(benchmark::kMicrosecond);

void BM_FingerprintAllBuiltin(benchmark::State& state) {
  std::vector<recipe::Recipe> recipes;
  for (const auto& b : builtin::all()) {
    recipes.push_back(*recipe::Recipe::parse(b.name, b.text, recipe::RecipeSource::builtin(std::string(b.path))));
  }
  for (auto _ : state) {
    for (const auto& r : recipes) benchmark::DoNotOptimize(r.content_hash());
  }
}
BENCHMARK(BM_FingerprintAllBuiltin)->Unit(benchmark::kMicrosecond);

}  // namespace
