/*
 * Times escaping text, repairing broken UTF-8 and printing doubles.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/floats.hpp"
#include "base/text.hpp"

namespace {

const std::string kMixed =
    "node spark-01 \xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9 e\xCC\x81 \"quoted\"\tand\nlines \xF0\x9F\x98\x80";

void BM_DebugStr(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::text::debug_str(kMixed));
}

void BM_Lossy(benchmark::State& state) {
  // 0xFF can never occur in UTF-8, and E6 97 is a three-byte sequence cut short.
  const std::string bad = kMixed + "\xFF\xE6\x97" + kMixed;
  for (auto _ : state) benchmark::DoNotOptimize(base::text::from_utf8_lossy(bad));
}

void BM_FloatJson(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::floats::json(v));
    v *= 1.37;
    // Restarting low keeps v finite; unchecked growth would end at infinity.
    if (v > 1e300) v = 1e-300;
  }
}

BENCHMARK(BM_DebugStr);
BENCHMARK(BM_Lossy);
BENCHMARK(BM_FloatJson);

}  // namespace
