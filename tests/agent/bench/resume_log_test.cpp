// A child watched again after an agent restart: the standard wait continues its log at the
// offset the job machine found from the journal, so no line is journaled twice.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/bench/ports_std.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench::ports::ChildSpec;
using bench::ports::EventKind;

TEST(ResumedWait, StartsReadingTheLogAtTheGivenOffset) {
  testsupport::TempDir tmp;
  bench::config::BenchConfig cfg;
  cfg.cache_dir = tmp / "cache";
  bench::ports_std::StdPorts ports(cfg);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "printf 'one\\ntwo\\nthree\\n'"};
  spec.cwd = tmp.path();
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.log = tmp / "child.log";
  spec.stall = std::chrono::seconds(60);
  spec.max_run = std::chrono::seconds(60);
  auto child = ports.spawn(spec);
  ASSERT_TRUE(child) << child.error().alternate();
  // The whole output is in the log before the watch begins.
  for (int i = 0; i < 2000 && (!stdfs::exists(spec.log) || stdfs::file_size(spec.log) < 14); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(stdfs::file_size(spec.log), 14u);

  spec.log_offset = 4;  // "one\n" was journaled before the restart
  std::atomic<bool> cancel{false};
  std::vector<std::string> lines;
  auto end = ports.wait(*child, spec, cancel, [&](EventKind k) {
    if (auto* log = std::get_if<EventKind::Log>(&k.v)) lines.insert(lines.end(), log->lines.begin(), log->lines.end());
  });
  ASSERT_TRUE(end) << end.error().alternate();
  EXPECT_EQ(lines, (std::vector<std::string>{"two", "three"}));
}

}  // namespace
