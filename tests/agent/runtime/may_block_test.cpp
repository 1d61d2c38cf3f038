// The mark on the runtime's I/O workers: a blocking entry point reached on one is reported
// (in the builds the tests run), the same call on a pool thread or an unmarked thread is not,
// and the pool's one helper folds a job's exception into its error.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/identity/pins.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/may_block.hpp"
#include "support/paths.hpp"

using namespace std::chrono_literals;

namespace {

std::mutex reported_mu;
std::vector<std::string> reported;

void record(std::string_view what) {
  std::lock_guard lock(reported_mu);
  reported.emplace_back(what);
}

std::vector<std::string> take() {
  std::lock_guard lock(reported_mu);
  return std::exchange(reported, {});
}

// Records violations instead of aborting for the life of one test.
struct Recording {
  base::may_block::Handler before = base::may_block::set_handler(record);
  ~Recording() { base::may_block::set_handler(before); }
};

TEST(MayBlock, APinStoreReadOnAnIoWorkerIsReportedAndOnThePoolIsNot) {
  if (!base::may_block::kChecked) GTEST_SKIP() << "the check is compiled out of release builds";
  Recording recording;
  testsupport::TempDir dir;
  auto pins = identity::PinStore::in(dir.path());
  runtime::Runtime rt(1);
  auto clock = runtime::std_clock();

  auto inline_read = [pins]() -> runtime::Task<bool> { co_return pins.load().ok(); };
  EXPECT_TRUE(rt.block_on(inline_read()));
  EXPECT_EQ(take(), (std::vector<std::string>{"reading peers.json"}));

  auto pooled = [&]() -> runtime::Task<bool> {
    auto job = [pins] { return pins.load().ok(); };
    auto reading = rt.blocking().run_for(*clock, "reading peers.json", 5s, std::move(job));
    auto read = co_await std::move(reading);
    co_return read.ok() && *read;
  };
  EXPECT_TRUE(rt.block_on(pooled()));
  EXPECT_TRUE(pins.load().ok());  // this test's own thread is no worker either
  EXPECT_TRUE(take().empty());
}

}  // namespace
