// The exclusive right to change a file: read–modify–write cycles from several processes and
// threads at once lose nothing.

#include "core/io/lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/fs.hpp"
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
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(work() ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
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
