#include "agent/bench/host.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/bench/retain.hpp"
#include "host_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace benchtest;
using bench::host::Submission;
using msg::bench::BenchRefusal;
using msg::bench::BenchRep;
using msg::bench::JobState;
using msg::bench_event::EventKind;
using msg::bench_event::Outcome;

// Every way a submission is refused, with the exact texts; each row starts from an empty
// store with the default limits (queue depth 2, 20 GiB of free disk required).
TEST(BenchHostSubmit, RefusalsInCheckOrder) {
  struct Row {
    std::string name;
    std::function<void(HostFixture&, Submission&)> setup;
    std::function<BenchRefusal::Variant(HostFixture&)> want;
  };
  const std::vector<Row> rows = {
      {"bad params",
       [](HostFixture&, Submission& s) { s.params = {{"k", std::string(300, 'v')}}; },
       [](HostFixture&) { return BenchRefusal::BadParams{{"param k: value is 300 bytes, more than 256"}}; }},
      {"checkpoint with a space",
       [](HostFixture&, Submission& s) { s.checkpoint = "step 1"; },
       [](HostFixture&) { return BenchRefusal::BadParams{{"checkpoint step 1 is not a checkpoint name"}}; }},
      {"checkpoint with a non-ASCII letter",
       [](HostFixture&, Submission& s) { s.checkpoint = "st\xc3\xa9p"; },
       [](HostFixture&) { return BenchRefusal::BadParams{{"checkpoint st\xc3\xa9p is not a checkpoint name"}}; }},
      {"checkpoint of 129 bytes",
       [](HostFixture&, Submission& s) { s.checkpoint = std::string(129, 'c'); },
       [](HostFixture&) {
         return BenchRefusal::BadParams{{fmt::format("checkpoint {} is not a checkpoint name", std::string(129, 'c'))}};
       }},
      {"checkpoint that reads as an option",
       [](HostFixture&, Submission& s) { s.checkpoint = "--config=x"; },
       [](HostFixture&) { return BenchRefusal::BadParams{{"checkpoint --config=x is not a checkpoint name"}}; }},
      {"empty checkpoint",
       [](HostFixture&, Submission& s) { s.checkpoint = ""; },
       [](HostFixture&) { return BenchRefusal::BadParams{{"checkpoint  is not a checkpoint name"}}; }},
      {"other box class",
       [](HostFixture&, Submission& s) { s.hardware = "box-b"; },
       [](HostFixture&) {
         return BenchRefusal::NotConfigured{"this node's box class is box-a, not box-b",
                                            "submit for the class the node is, or pick another node"};
       }},
      {"key index unreadable",
       [](HostFixture& f, Submission&) { stdfs::create_directories(f.host->store().index_path(job_key("k1"))); },
       [](HostFixture& f) {
         auto path = f.host->store().index_path(job_key("k1")).string();
         return BenchRefusal::NotConfigured{
             fmt::format("the job store is unreadable: reading {0}: refusing to read {0}: it is not a regular file", path),
             "check the cache directory's permissions"};
       }},
      {"same key, other run limit",
       [](HostFixture& f, Submission& s) {
         f.accepted(f.submit("k1"));
         s.max_run_s = 60;
       },
       [](HostFixture& f) { return BenchRefusal::KeyConflict{f.host->queued()->front().id}; }},
      {"same key, other checkpoint",
       [](HostFixture& f, Submission& s) {
         f.accepted(f.submit("k1"));
         s.checkpoint = "ckpt";
       },
       [](HostFixture& f) { return BenchRefusal::KeyConflict{f.host->queued()->front().id}; }},
      {"same key, other parameter value",
       [](HostFixture& f, Submission& s) {
         auto first = f.submission("k1");
         first.params = {{"a", "1"}};
         f.accepted(f.host->submit(node('2'), first));
         s.params = {{"a", "2"}};
       },
       [](HostFixture& f) { return BenchRefusal::KeyConflict{f.host->queued()->front().id}; }},
      {"queue full",
       [](HostFixture& f, Submission&) {
         f.accepted(f.submit("q1"));
         f.accepted(f.submit("q2"));
       },
       [](HostFixture&) { return BenchRefusal::QueueFull{2, 300}; }},
      {"disk low",
       [](HostFixture& f, Submission&) { f.disk = 1000; },
       [](HostFixture&) { return BenchRefusal::DiskLow{1000, 21474836480ULL}; }},
      {"job directory cannot be made",
       [](HostFixture& f, Submission&) {
         // Every id the host would draw is taken by a stray file.
         for (std::uint32_t a = 0; a < 64; ++a)
           testsupport::write_file(
               f.host->store().job_dir(bench::job::JobStore::mint_id(1'700'000'000, job_key("k1"), node('2'), a)), "");
       },
       [](HostFixture& f) {
         auto last = bench::job::JobStore::mint_id(1'700'000'000, job_key("k1"), node('2'), 63);
         return BenchRefusal::NotConfigured{
             fmt::format("cannot create the job: job directory {} already exists", f.host->store().job_dir(last).string()),
             "check the cache directory"};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostFixture f;
    auto s = f.submission("k1");
    row.setup(f, s);
    auto rep = f.host->submit(node('2'), s);
    EXPECT_EQ(rep, f.refused(row.want(f))) << shown(rep);
  }
}

TEST(BenchHostSubmit, RateLimitCountsEverySubmissionPerSenderInASlidingMinute) {
  HostFixture f;
  auto bad = f.submission("k");
  bad.params = {{"k", std::string(300, 'v')}};
  // Refused submissions count too.
  for (int i = 0; i < 30; ++i) ASSERT_NE(f.host->submit(node('2'), bad), f.refused(BenchRefusal::RateLimited{60}));
  EXPECT_EQ(f.host->submit(node('2'), bad), f.refused(BenchRefusal::RateLimited{60}));
  // Another sender is not affected.
  f.accepted(f.host->submit(node('3'), f.submission("other")));
  f.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(f.host->submit(node('2'), bad), f.refused(BenchRefusal::RateLimited{60}));
  f.clock->advance(std::chrono::nanoseconds(1));
  EXPECT_NE(f.host->submit(node('2'), bad), f.refused(BenchRefusal::RateLimited{60}));
}

TEST(BenchHostSubmit, AcceptsQueuesJournalsAndIsIdempotentPerKey) {
  bench::config::BenchConfig cfg;
  cfg.queue_depth = 3;
  cfg.max_run_s = 600;
  HostFixture f(cfg);
  auto s = f.submission("k1");
  s.max_run_s = 9000;  // above the node's limit
  s.note = std::string(300, 'n') + "\x01";
  s.hardware = "box-a";
  auto first = f.host->submit(node('2'), s);
  auto id = f.accepted(first);
  EXPECT_EQ(first, (BenchRep{BenchRep::Accepted{id, false, JobState::Queued, 1}}));
  auto r = ok(f.host->store().load(id));
  EXPECT_EQ(r.spec.max_run_s, 600u);
  EXPECT_EQ(r.note, std::string(200, 'n'));
  EXPECT_EQ(r.created_at_s, 1'700'000'000u);
  EXPECT_EQ(r.sender, node('2'));
  auto events = ok(ok(f.host->journal(id)).replay(1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind{EventKind::Queued{1}});
  EXPECT_EQ(events[0].at_ms, 1'700'000'000'000u);

  // A control-only note becomes empty but present; the second job is second in the queue.
  auto other = f.submission("k2");
  other.note = "\x01\x7f\xc2\x85";
  other.checkpoint = "ckpt/step-100_a.b";
  f.wall += std::chrono::seconds(1);
  auto second = f.accepted(f.submit("k0"));
  f.wall += std::chrono::seconds(1);
  EXPECT_EQ(ok(f.host->store().load(second)).note, std::nullopt);
  auto third = f.host->submit(node('2'), other);
  EXPECT_EQ(ok(f.host->store().load(f.accepted(third))).note, "");
  EXPECT_EQ(std::get<BenchRep::Accepted>(third.v).position, 3u);

  // Same key and spec: the same job, wherever it now stands; a different note is no conflict.
  s.note = "another note";
  s.max_run_s = std::nullopt;
  auto again = f.host->submit(node('2'), s);
  EXPECT_EQ(again, (BenchRep{BenchRep::Accepted{id, true, JobState::Queued, 1}})) << shown(again);
  r.state = JobState::Running;
  ASSERT_TRUE(f.host->store().save(r));
  EXPECT_EQ(f.host->submit(node('2'), s), (BenchRep{BenchRep::Accepted{id, true, JobState::Running, 0}}));
  // A running job does not count towards the queue depth.
  f.accepted(f.submit("k4"));
}

TEST(BenchHostCancel, QueuedRunningDoneAndUnknown) {
  HostFixture f;
  auto id = f.accepted(f.submit("k1"));
  EXPECT_EQ(f.host->cancel(id), (BenchRep{BenchRep::Cancelled{id, JobState::Done}}));
  auto r = ok(f.host->store().load(id));
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.outcome, (Outcome{Outcome::Cancelled{f.self}}));
  auto events = ok(ok(f.host->journal(id)).replay(1));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, EventKind{EventKind::Done{Outcome{Outcome::Cancelled{f.self}}}});
  EXPECT_EQ(r.seq_high, 2u);
  EXPECT_TRUE(ok(f.host->queued()).empty());
  // Again: the same answer, nothing written.
  EXPECT_EQ(f.host->cancel(id), (BenchRep{BenchRep::Cancelled{id, JobState::Done}}));
  EXPECT_EQ(ok(ok(f.host->journal(id)).replay(1)).size(), 2u);

  auto running = f.accepted(f.submit("k2"));
  auto rr = ok(f.host->store().load(running));
  rr.state = JobState::Running;
  ASSERT_TRUE(f.host->store().save(rr));
  EXPECT_EQ(f.host->cancel(running), (BenchRep{BenchRep::Cancelled{running, JobState::Running}}));  // no flag yet
  auto flag = f.host->register_cancel(running);
  EXPECT_EQ(f.host->cancel(running), (BenchRep{BenchRep::Cancelled{running, JobState::Running}}));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(ok(f.host->store().load(running)), rr);  // the job machine finishes it, not the host

  EXPECT_EQ(f.host->cancel(job_id("jb-1-00000000")), f.refused(BenchRefusal::UnknownJob{job_id("jb-1-00000000")}));
}

// Root writes into a read-only directory; for the life of this object the calling thread
// does not (the override leaves its effective set and stays in its permitted set, to be
// taken back). Without the capability to begin with, nothing changes.
class NoDacOverride {
 public:
  NoDacOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoDacOverride() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }
  NoDacOverride(const NoDacOverride&) = delete;
  NoDacOverride& operator=(const NoDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// The sentence of a cancel refused as unrecorded, or what the reply was instead.
std::string refusal_text(const BenchRep& rep) {
  const auto* refused = std::get_if<BenchRep::Refused>(&rep.v);
  if (!refused) return "not refused: " + shown(rep);
  const auto* why = std::get_if<BenchRefusal::NotConfigured>(&refused->refusal.value);
  if (!why) return "not not_configured: " + shown(rep);
  EXPECT_EQ(why->fix, "check the cache directory");
  return why->what;
}

// The record is what the runner and a restart trust: a cancel that cannot write it, or
// cannot open the journal its done line goes to, is refused and leaves the job queued.
TEST(BenchHostCancel, ACancelThatCannotBeRecordedIsRefusedAndChangesNothing) {
  HostFixture f;
  auto id = f.accepted(f.submit("k1"));
  const auto dir = f.host->store().job_dir(id);
  auto unchanged = [&] {
    EXPECT_EQ(ok(f.host->store().load(id)).state, JobState::Queued);
    EXPECT_EQ(ok(ok(f.host->journal(id)).replay(1)).size(), 1u);
    EXPECT_EQ(ok(f.host->queued()).size(), 1u);
  };

  stdfs::permissions(dir, stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
                     stdfs::perm_options::remove);
  std::optional<BenchRep> read_only;
  {
    NoDacOverride guard;
    read_only = f.host->cancel(id);
  }
  stdfs::permissions(dir, stdfs::perms::owner_write, stdfs::perm_options::add);
  const std::string what = refusal_text(*read_only);
  EXPECT_EQ(what.rfind("cannot record the cancel: writing " + (dir / "job.tmp.").string(), 0), 0u) << what;
  EXPECT_TRUE(what.ends_with(": Permission denied (os error 13)")) << what;
  unchanged();

  // A journal that cannot be opened: nothing is written either.
  const auto journal = f.host->store().journal_path(id);
  stdfs::rename(journal, dir / "kept");
  stdfs::create_directory(journal);
  f.host->forget_journal(id);
  const std::string unopened = refusal_text(f.host->cancel(id));
  EXPECT_EQ(unopened.rfind("cannot record the cancel: ", 0), 0u) << unopened;
  EXPECT_NE(unopened.find("Is a directory (os error 21)"), std::string::npos) << unopened;
  stdfs::remove(journal);
  stdfs::rename(dir / "kept", journal);
  f.host->forget_journal(id);
  unchanged();

  EXPECT_EQ(f.host->cancel(id), (BenchRep{BenchRep::Cancelled{id, JobState::Done}}));
  EXPECT_EQ(ok(f.host->store().load(id)).seq_high, 2u);
}

// A follower waits for the done line: a cancel whose record is written but whose done event
// cannot be journaled is refused as unrecorded, never answered as cancelled.
TEST(BenchHostCancel, ACancelWhoseDoneEventCannotBeJournaledIsRefused) {
  HostFixture f;
  auto id = f.accepted(f.submit("k1"));
  const auto journal = f.host->store().journal_path(id);
  stdfs::permissions(journal, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
  std::optional<BenchRep> rep;
  {
    NoDacOverride guard;
    rep = f.host->cancel(id);
  }
  stdfs::permissions(journal, stdfs::perms::owner_write, stdfs::perm_options::add);
  const std::string what = refusal_text(*rep);
  EXPECT_EQ(what, "the job is cancelled but its done event is not journaled: opening " + journal.string() +
                      ": Permission denied (os error 13)");
  // The record went first and stays done, marked with the last line the journal holds.
  auto r = ok(f.host->store().load(id));
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.outcome, (Outcome{Outcome::Cancelled{f.self}}));
  EXPECT_EQ(r.seq_high, 1u);
  EXPECT_EQ(ok(ok(f.host->journal(id)).replay(1)).size(), 1u);
}

// A journal stays open only while its job can still gain lines: a finished job's readers
// open it afresh (a torn last line is cut each time), and retention drops what it removes.
TEST(BenchHostJournals, OnlyUnfinishedJobsKeepTheirJournalOpen) {
  bench::config::BenchConfig cfg;
  cfg.retain_jobs = 0;
  HostFixture f(cfg);
  auto id = f.accepted(f.submit("k1"));
  EXPECT_EQ(f.host->cached_journals(), 1u);
  ASSERT_EQ(f.host->cancel(id), (BenchRep{BenchRep::Cancelled{id, JobState::Done}}));
  EXPECT_EQ(f.host->cached_journals(), 0u);

  const auto path = f.host->store().journal_path(id);
  std::ofstream(path, std::ios::app) << "{\"job\":\"torn";
  auto reopened = ok(f.host->journal(id));
  EXPECT_EQ(f.host->cached_journals(), 0u);
  EXPECT_EQ(reopened.seq_high(), 2u);
  EXPECT_EQ(testsupport::read_file(path).find("torn"), std::string::npos);

  // A job left done while its journal was cached (a runner that never came back to it).
  auto other = f.accepted(f.submit("k2"));
  ASSERT_TRUE(f.host->journal(other));
  auto r = ok(f.host->store().load(other));
  r.state = JobState::Done;
  r.outcome = Outcome{Outcome::Orphaned{"gone"}};
  ASSERT_TRUE(f.host->store().save(r));
  EXPECT_EQ(f.host->cached_journals(), 1u);
  ASSERT_TRUE(bench::runner::retain(*f.host));
  EXPECT_FALSE(f.host->store().load(other));
  EXPECT_EQ(f.host->cached_journals(), 0u);
}

// The cancel of a queued job and the runner's claim of it are serialised: whichever comes
// second sees what the first did, so the job never runs after a cancel and the record
// never has two writers.
TEST(BenchHostCancel, RacesWithTheRunnersClaimEitherWay) {
  {
    HostFixture f;
    auto id = f.accepted(f.submit("k1"));
    ASSERT_TRUE(f.host->cancel(id) == (BenchRep{BenchRep::Cancelled{id, JobState::Done}}));
    EXPECT_FALSE(f.host->claim(id));
    EXPECT_EQ(f.host->running(), std::nullopt);
  }
  {
    HostFixture f;
    auto id = f.accepted(f.submit("k1"));
    auto claim = f.host->claim(id);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->record.state, JobState::Queued);
    EXPECT_EQ(f.host->running(), id);
    EXPECT_EQ(f.host->cancel(id), (BenchRep{BenchRep::Cancelled{id, JobState::Queued}}));
    EXPECT_TRUE(claim->cancel->load());
    auto r = ok(f.host->store().load(id));
    EXPECT_EQ(r.state, JobState::Queued);  // left to the job machine
    EXPECT_EQ(ok(ok(f.host->journal(id)).replay(1)).size(), 1u);
  }
}

TEST(BenchHostStatus, ListsNewestFirstAtMostFiftyOrOneJob) {
  bench::config::BenchConfig cfg;
  cfg.queue_depth = 100;
  HostFixture f(cfg);
  std::vector<msg::bench::JobId> ids;
  for (int i = 0; i < 52; ++i) {
    f.wall += std::chrono::seconds(1);
    ids.push_back(f.accepted(f.host->submit(node(static_cast<char>('a' + i % 6)), f.submission(fmt::format("k{}", i)))));
  }
  auto all = std::get<BenchRep::Status>(f.host->status(std::nullopt).v).jobs;
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().job, ids.back());
  EXPECT_EQ(f.host->queue_position(ids[3]), 4u);
  auto one = std::get<BenchRep::Status>(f.host->status(ids[0]).v).jobs;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], ok(f.host->store().load(ids[0])).summary());
  EXPECT_EQ(f.host->status(job_id("jb-9")), f.refused(BenchRefusal::UnknownJob{job_id("jb-9")}));
}

TEST(BenchHostArtifacts, JournalArtifactsThenTheChildLogAndChunksOfThem) {
  HostFixture f;
  auto id = f.accepted(f.submit("k1"));
  msg::bench_event::ArtifactMeta rec{"r.json", ".benchmarks/gate_a/r.json", 10, std::string(64, '0'),
                                     msg::bench_event::ArtifactKind::Record};
  ASSERT_TRUE(ok(f.host->journal(id)).append(EventKind{EventKind::Artifact{rec}}, 5));
  EXPECT_EQ(ok(f.host->artifacts(id)), std::vector{rec});
  testsupport::write_file(f.host->store().artifacts_dir(id) / "r.json", "0123456789");
  testsupport::write_file(f.host->store().child_log_path(id), "log\n");
  auto listed = ok(f.host->artifacts(id));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], (msg::bench_event::ArtifactMeta{
                           "child.log", ".certify/aaaaaaaaaa/gate_a.log", 4,
                           "9b75290f6a6359a2a3471022cbba4b724e45105b313ae8f6c103a2f79e82a857",
                           msg::bench_event::ArtifactKind::RunLog}));

  auto chunk = [&](std::string_view name, std::uint64_t offset, std::uint32_t len) {
    return f.host->chunk(id, name, offset, len);
  };
  EXPECT_EQ(chunk("r.json", 4, 100), (BenchRep{BenchRep::Chunk{id, "r.json", 4, "NDU2Nzg5", true}}));
  EXPECT_EQ(chunk("r.json", 0, 4), (BenchRep{BenchRep::Chunk{id, "r.json", 0, "MDEyMw==", false}}));
  EXPECT_EQ(chunk("r.json", 10, 100), (BenchRep{BenchRep::Chunk{id, "r.json", 10, "", true}}));
  EXPECT_EQ(chunk("r.json", 1000, 100), (BenchRep{BenchRep::Chunk{id, "r.json", 1000, "", true}}));
  EXPECT_EQ(chunk("child.log", 0, 100), (BenchRep{BenchRep::Chunk{id, "child.log", 0, "bG9nCg==", true}}));
  for (const char* name : {"../job.json", "a\\b", ".json", ".hidden", "missing.json"})
    EXPECT_EQ(chunk(name, 0, 1), f.refused(BenchRefusal::NoSuchArtifact{name})) << name;
  EXPECT_EQ(f.host->chunk(job_id("jb-9"), "r.json", 0, 1), f.refused(BenchRefusal::UnknownJob{job_id("jb-9")}));
  EXPECT_EQ(f.host->chunk(job_id("jb-9"), "../x", 0, 1), f.refused(BenchRefusal::NoSuchArtifact{"../x"}));

  // A chunk never carries more than 512 KiB, whatever is asked.
  testsupport::write_file(f.host->store().artifacts_dir(id) / "r.json", std::string(600'000, 'x'));
  auto big = std::get<BenchRep::Chunk>(chunk("r.json", 0, 1'000'000).v);
  EXPECT_EQ(big.data_b64.size(), 4 * ((524'288 + 2) / 3));
  EXPECT_FALSE(big.eof);
  // Listed but gone from the disk.
  stdfs::remove(f.host->store().artifacts_dir(id) / "r.json");
  EXPECT_EQ(chunk("r.json", 0, 1), f.refused(BenchRefusal::NoSuchArtifact{"r.json"}));
}

TEST(BenchHostCreate, MakesTheJobsDirectoryOrSaysWhy) {
  testsupport::TempDir tmp;
  boost::asio::io_context io;
  bench::config::BenchConfig cfg;
  testsupport::write_file(tmp / "file", "");
  cfg.cache_dir = tmp / "file" / "cache";
  auto r = bench::host::BenchHost::create(cfg, node('1'), io.get_executor(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(),
            fmt::format("creating {}: Not a directory (os error 20)", (cfg.cache_dir / "jobs").string()));
  cfg.cache_dir = tmp / "a" / "b";
  ASSERT_TRUE(bench::host::BenchHost::create(cfg, node('1'), io.get_executor(), {}));
  EXPECT_TRUE(stdfs::is_directory(tmp / "a" / "b" / "jobs"));
}

}  // namespace
