// A writer killed at any instant (kill -9) must leave a store that lists, loads and whose
// journals open and continue without a gap.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "agent/bench/job.hpp"
#include "agent/bench/journal.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench::job::JobRecord;
using bench::job::JobStore;
using bench::journal::Journal;
using msg::bench_event::EventKind;

JobRecord record(const msg::bench::JobId& id, const msg::bench::JobKey& key, std::uint64_t now) {
  auto sha = *msg::bench::Sha::parse("0123456789abcdef0123456789abcdef01234567");
  auto gate = *msg::bench::GateId::parse("g");
  auto sender = *fleet::NodeId::parse(std::string(64, 'a'));
  return JobRecord{id, key, sender, {sha, gate, {{"p", "v"}}, std::nullopt, 60}, "n", msg::bench::JobState::Queued,
                   now, now, std::nullopt, std::nullopt, std::nullopt, {}, 0, std::nullopt};
}

// The child's endless work: new jobs, big journal lines, records saved after each.
// Keys repeat every third round so that some rounds find their job by key; ids never repeat, so a
// key whose index entry a kill cut off gets a job of its own instead of its old directory.
[[noreturn]] void write_forever(const JobStore& store, int round) {
  const std::vector<std::string> lines(40, std::string(200, 'x'));
  for (std::uint64_t n = 0; n < 100000; ++n) {
    auto key = *msg::bench::JobKey::parse(fmt::format("r{}-{}", round % 3, n % 3));
    auto existing = store.by_key(key);
    if (!existing) _exit(2);
    JobRecord r = *existing ? std::move(**existing)
                            : record(JobStore::mint_id(n + 1000000ull * round, key, *fleet::NodeId::parse(std::string(64, 'a'))), key, n);
    if (!*existing && !store.create(r)) _exit(3);
    auto j = Journal::open(store.journal_path(r.id), r.id);
    if (!j) _exit(4);
    for (int i = 0; i < 5; ++i) {
      auto e = j->append(EventKind{EventKind::Log{msg::bench_event::LogStream::Run, lines}}, n);
      if (!e) _exit(5);
      r.seq_high = e->seq;
      r.records_before[fmt::format("rec{}.json", i)] = n;
      if (!store.save(r)) _exit(6);
    }
  }
  _exit(0);
}

TEST(JobStoreCrash, KillNineDuringWritesNeverLeavesAnUnreadableStore) {
  testsupport::TempDir tmp;
  JobStore store(tmp / "jobs");
  stdfs::create_directories(store.root);  // as the host does at start-up
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) write_forever(store, round);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);

    auto listed = store.list();
    ASSERT_TRUE(listed) << listed.error().alternate();
    // Every job directory that has a job.json reads; none shows a half-written record.
    for (const auto& entry : stdfs::directory_iterator(store.root)) {
      if (entry.path().filename() == "by-key" || !stdfs::exists(entry.path() / "job.json")) continue;
      auto id = *msg::bench::JobId::parse(entry.path().filename().string());
      auto r = store.load(id);
      ASSERT_TRUE(r) << r.error().alternate();
      auto j = Journal::open(store.journal_path(id), id);
      ASSERT_TRUE(j) << j.error().alternate();
      EXPECT_GE(j->seq_high(), r->seq_high);
      auto next = j->append(EventKind{EventKind::Queued{1}}, 0);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->seq, j->seq_high());
      auto events = bench::journal::read_events(store.journal_path(id), 0);
      ASSERT_TRUE(events) << events.error().alternate();
      for (std::size_t i = 0; i < events->size(); ++i) ASSERT_EQ((*events)[i].seq, i + 1);
    }
  }
}

}  // namespace
