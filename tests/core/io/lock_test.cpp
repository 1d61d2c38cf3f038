// The exclusive right to change a file: read–modify–write cycles from several processes and
// threads at once lose nothing.

#include "core/io/lock.hpp"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/io/fs.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;

// Adds one to the number in `file`, reading and replacing the file whole, under the lock.
bool increment(const stdfs::path& file) {
  io::fs::StdFileSystem fs;
  auto done = io::lock::with_exclusive(file, [&]() -> base::Status {
    auto text = fs.read_to_string(file);
    long n = text ? std::stol(*text) : 0;
    return fs.write_atomic(file, std::to_string(n + 1));
  });
  return done.ok();
}

TEST(ExclusiveLock, ConcurrentReadModifyWritesAreSerialised) {
  TempDir t;
  stdfs::path file = t / "counter";
  testsupport::write_file(file, "0");
  constexpr int kRounds = 40;
  auto work = [&] {
    bool ok = true;
    auto loop = [&] {
      for (int i = 0; i < kRounds; ++i) ok &= increment(file);
    };
    std::thread other(loop);
    loop();
    other.join();
    return ok;
  };
  EXPECT_TRUE(testsupport::run_concurrently(2, [&](int) { return work(); }));
  EXPECT_EQ(read_file(file), std::to_string(2 * 2 * kRounds));
  EXPECT_TRUE(stdfs::exists(t / ".counter.lock"));
}

TEST(ExclusiveLock, ALockThatCannotBeTakenIsAnError) {
  TempDir t;
  bool ran = false;
  auto r = io::lock::with_exclusive(t / "missing" / "peers.json", [&]() -> base::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "locking " + (t / "missing" / ".peers.json.lock").string());
  EXPECT_FALSE(ran);
}

}  // namespace
