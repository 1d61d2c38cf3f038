/*
 * Checks how job records turn into JSON text and back, and how a store keeps them on disk as one
 * directory per job plus a by-key index leading from a submission key to a job id. The helpers at
 * the top build ids, keys and records from literals, and the tests that touch the disk work in a
 * temporary directory of their own. Several tests edit the store's directory directly to stage
 * crashes, damaged entries or foreign writes. Call order matters there, since a store that has
 * listed once answers later listings from memory. Id minting, time conversion and atomic writes
 * are covered too.
 */
#include "agent/bench/job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench::job::JobRecord;
using bench::job::JobSpec;
using bench::job::JobStore;
using msg::bench::JobState;

const stdfs::path kData = stdfs::path(CORVANECTL_TEST_DATA) / "bench";
const std::string kZeros(64, '0');

// Unwraps a result, recording a test failure if it holds an error. It uses EXPECT because the
// ASSERT macros return without a value and so cannot stand in a function that returns one.
template <class T, class E>
T ok(base::Result<T, E> r) {
  EXPECT_TRUE(r) << (r ? "" : fmt::format("{}", r.error()));
  return std::move(*r);
}

fleet::NodeId node(const std::string& hex) { return ok(fleet::NodeId::parse(hex)); }
msg::bench::JobId job_id(std::string_view s) { return ok(msg::bench::JobId::parse(s)); }
msg::bench::JobKey job_key(std::string_view s) { return ok(msg::bench::JobKey::parse(s)); }

// Builds a queued record whose creation and update times are both `created`. The other optional
// fields stay empty, so records from equal arguments compare equal and a test can rebuild one
// instead of keeping it.
JobRecord record(std::string_view id, std::string_view key, std::uint64_t created) {
  JobSpec spec{ok(msg::bench::Sha::parse("0123456789abcdef0123456789abcdef01234567")),
               ok(msg::bench::GateId::parse("gate_a")), {}, std::nullopt, 60};
  return JobRecord{job_id(id), job_key(key), node(kZeros), std::move(spec), std::nullopt, JobState::Queued,
                   created, created, std::nullopt, std::nullopt, std::nullopt, {}, 0, std::nullopt};
}

// The round trip compares bytes, so key order, spacing and escapes in the written form are pinned
// by the golden files. A deliberate change of format has to change those files too.
TEST(JobFile, GoldenFilesReadAndWriteBackByteForByte) {
  for (const char* name : {"job_done.json", "job_running.json"}) {
    SCOPED_TRACE(name);
    std::string text = testsupport::read_file(kData / name);
    auto r = ok(bench::job::from_file_text(text));
    EXPECT_EQ(bench::job::to_file_text(r), text);
  }
  auto done = ok(bench::job::from_file_text(testsupport::read_file(kData / "job_done.json")));
  EXPECT_EQ(done.note, "first\nsecond\x01");
  // This value is above 2^53, so it would come back rounded if the reader passed numbers through a
  // double.
  EXPECT_EQ(done.records_before.at("a.json"), 1700000000123456789ULL);
  ASSERT_TRUE(done.outcome);
  EXPECT_TRUE(msg::bench_event::passed(*done.outcome));
  auto s = done.summary();
  EXPECT_EQ(s.job, done.id);
  EXPECT_EQ(s.gate, done.spec.gate);
  EXPECT_EQ(s.seq_high, 7u);
  EXPECT_EQ(s.outcome, done.outcome);
}

TEST(JobFile, ReadingRules) {
  // The common start of a record, ending in a comma, so that a case appends just the remaining
  // fields and the closing brace.
  const std::string head = R"({"id":"jb-1-0a","key":"k","sender":")" + kZeros +
                           R"(","spec":{"sha":"0123456789abcdef0123456789abcdef01234567","gate":"g","params":{},"max_run_s":5},)";
  // The cases pin both leniency and wording. A state may be written as a plain string or as an
  // object with a null value. 4294967296 is 2^32, one more than an unsigned 32-bit process id can
  // hold. The 63-digit sender is reported although the spec and later fields are absent too, so a
  // bad value is noticed while reading, before missing fields are looked for.
  struct Case {
    std::string text;
    const char* error;  // a fragment of the error; null when it must read
  } cases[] = {
      // A missing records_before is empty, nulls and absences are none, unknown keys are skipped.
      {head + R"("state":"queued","created_at_s":1,"updated_at_s":2,"seq_high":0,"extra":[1,{"x":2}]})", nullptr},
      {head + R"("state":{"running":null},"created_at_s":1,"updated_at_s":2,"seq_high":0,"child_pid":null})", nullptr},
      {head + R"("state":"queued","created_at_s":1,"updated_at_s":2})", "missing field `seq_high`"},
      {head + R"("state":"queued","state":"done","created_at_s":1,"updated_at_s":2,"seq_high":0})", "duplicate field `state`"},
      {head + R"("state":"paused","created_at_s":1,"updated_at_s":2,"seq_high":0})", "paused"},
      {head + R"("state":"queued","created_at_s":-1,"updated_at_s":2,"seq_high":0})", "-1"},
      {head + R"("state":"queued","created_at_s":1,"updated_at_s":2,"seq_high":0,"child_pid":4294967296})", "4294967296"},
      {head + R"("state":"queued","created_at_s":1,"updated_at_s":2,"seq_high":0,"outcome":"done"})",
       "internally tagged enum Outcome"},
      {R"({"id":"jb-1-0a","key":"k","sender":")" + kZeros.substr(1) + R"("})", "a node id is 64 hex characters, got 63"},
      {"[]", "invalid length 0, expected struct JobRecord with 14 elements"},
      {"\"x\"", "struct JobRecord"},
      {R"({"id":"jb-1-0a","key":"k","sender":")" + kZeros + R"(","spec":["0123456789abcdef0123456789abcdef01234567"]})",
       "struct JobSpec with 5 elements"},
      {R"({"id":"jb-1-0a","key":"k","sender":")" + kZeros + R"(","spec":7})", "struct JobSpec"},
      {R"({"id":"-x"})", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = bench::job::from_file_text(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << fmt::format("{}", r.error());
      EXPECT_TRUE(r->records_before.empty());
      // An unknown key is dropped on reading rather than carried along, so writing the record back
      // loses it.
      EXPECT_EQ(bench::job::to_file_text(*r).find("extra"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos) << fmt::format("{}", r.error());
    }
  }
}

// A record may also be given as an array, where position replaces the field name. The result must
// equal the one read from the object form in the golden file.
TEST(JobFile, TheArrayFormNeedsAllButRecordsBefore) {
  auto full = ok(bench::job::from_file_text(testsupport::read_file(kData / "job_running.json")));
  // The 14 values in order, the spec as an array too.
  std::string values = R"("jb-1700000050-00c0ffee","nightly-2",")" + std::string(64, 'f') +
                       R"(",["89abcdef0123456789abcdef0123456789abcdef","gate_a",{},"ckpt/one",10800],null,"running",)"
                       R"(1700000050,1700000060,4242,987654321,null,{},0,null)";
  EXPECT_EQ(ok(bench::job::from_file_text("[" + values + "]")), full);
  // Returns the array with its first `keep` values by stopping at the keep-th comma outside nested
  // brackets. Commas within the spec array are at depth 1 and do not count. Brackets are counted
  // without regard to quotes, which works because no string in `values` contains a bracket or
  // comma.
  auto cut = [&](int keep) {
    std::string out = "[";
    int depth = 0, n = 0;
    for (char ch : values) {
      if (depth == 0 && ch == ',' && ++n == keep) break;
      depth += (ch == '[' || ch == '{') - (ch == ']' || ch == '}');
      out += ch;
    }
    return out + "]";
  };
  // The length in the error is the zero-based position of the first value that is required and
  // absent. With 13 values the last one, at position 13, is missing. With 11 values position 11 is
  // records_before, which may be left out, so the complaint is about position 12.
  for (auto [keep, want] : {std::pair{13, "invalid length 13, expected struct JobRecord with 14 elements"},
                            std::pair{11, "invalid length 12, expected struct JobRecord with 14 elements"}}) {
    auto r = bench::job::from_file_text(cut(keep));
    ASSERT_FALSE(r) << cut(keep);
    EXPECT_NE(fmt::format("{}", r.error()).find(want), std::string::npos) << fmt::format("{}", r.error());
  }
  // A fifteenth value is refused too, so extra array elements are not skipped the way unknown
  // object keys are.
  EXPECT_FALSE(bench::job::from_file_text("[" + values + ",1]"));
}

// Follows records through the whole life of a job directory. The order of steps matters, as each
// check builds on what the previous calls left on disk.
TEST(JobStore, CreateLoadByKeySaveRemove) {
  testsupport::TempDir tmp;
  JobStore store(tmp / "jobs");
  auto r = record("jb-5-aa", "k1", 5);
  ASSERT_TRUE(store.create(r));
  EXPECT_TRUE(stdfs::is_directory(store.artifacts_dir(r.id)));
  EXPECT_EQ(testsupport::read_file(store.root / "by-key" / "k1"), "jb-5-aa");
  EXPECT_EQ(ok(store.load(r.id)), r);
  EXPECT_EQ(ok(store.by_key(r.key)), r);
  // A key without an index entry is an ordinary answer, an empty optional, and not an error.
  EXPECT_EQ(ok(store.by_key(job_key("k2"))), std::nullopt);

  // A second create of the same id changes nothing.
  auto again = record("jb-5-aa", "other", 9);
  auto refused = store.create(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "job directory " + store.job_dir(r.id).string() + " already exists");
  // The refusal comes before the index is touched. Otherwise the key "other" would lead to a job
  // that was submitted under "k1".
  EXPECT_FALSE(stdfs::exists(store.root / "by-key" / "other"));
  EXPECT_EQ(ok(store.load(r.id)), r);

  r.state = JobState::Running;
  r.child_pid = 77;
  ASSERT_TRUE(store.save(r));
  EXPECT_EQ(ok(store.load(r.id)), r);
  // A running job keeps its directory, and the refusal leaves the files in place.
  auto busy = store.remove(r);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "refusing to remove jb-5-aa in state Running");
  EXPECT_TRUE(stdfs::exists(store.job_dir(r.id)));

  // The new state is set on this record alone and not saved, so the stored copy still says
  // Running. The removal goes by the state of the record it is handed.
  r.state = JobState::Done;
  ASSERT_TRUE(store.remove(r));
  EXPECT_FALSE(stdfs::exists(store.job_dir(r.id)));
  EXPECT_FALSE(stdfs::exists(store.root / "by-key" / "k1"));
  // With the index entry already gone the directory still goes.
  auto lone = record("jb-6-aa", "k6", 6);
  lone.state = JobState::Done;
  ASSERT_TRUE(store.create(lone));
  stdfs::remove(store.root / "by-key" / "k6");
  ASSERT_TRUE(store.remove(lone));
  EXPECT_FALSE(stdfs::exists(store.job_dir(lone.id)));

  // Saving into a removed directory fails on the temporary file.
  auto saved = store.save(lone);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("writing " + store.job_dir(lone.id).string() + "/job.tmp.", 0), 0u);
  // Nothing but job.json is left behind in a job directory by saves.
  ASSERT_TRUE(store.create(record("jb-7-aa", "k7", 7)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.save(record("jb-7-aa", "k7", 7)));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(store.job_dir(job_id("jb-7-aa"))))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"artifacts", "job.json"}));
}

// An index entry that exists but cannot be followed is an error, unlike a key with no entry at
// all. The three failures are text that is no id, an id without a job, and an entry that cannot be
// read.
TEST(JobStore, KeyIndexFailures) {
  testsupport::TempDir tmp;
  JobStore store(tmp.path());
  ASSERT_TRUE(store.create(record("jb-5-aa", "k1", 5)));
  // Blanks and a line feed around the id are tolerated, so an entry edited by hand still works.
  testsupport::write_file(store.root / "by-key" / "k1", "  jb-5-aa \n");
  EXPECT_EQ(ok(store.by_key(job_key("k1"))).value().id.str(), "jb-5-aa");

  testsupport::write_file(store.root / "by-key" / "bad", "not an id!");
  auto bad = store.by_key(job_key("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the key index names a malformed job id");

  testsupport::write_file(store.root / "by-key" / "gone", "jb-9-ff");
  auto gone = store.by_key(job_key("gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no job jb-9-ff (" + (store.root / "jb-9-ff" / "job.json").string() + ")");

  // A directory in place of the entry makes the read itself fail, which has to be told apart from
  // a missing entry.
  stdfs::create_directories(store.root / "by-key" / "dir");
  auto dir = store.by_key(job_key("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "reading " + (store.root / "by-key" / "dir").string());
}

TEST(JobStore, ListSkipsWhatItCannotReadAndSortsNewestFirst) {
  testsupport::TempDir tmp;
  JobStore store(tmp / "jobs");
  // A root directory that does not exist yet counts as an empty store, as does one that exists
  // without jobs.
  EXPECT_TRUE(ok(store.list()).empty());
  stdfs::create_directories(store.root);
  EXPECT_TRUE(ok(store.list()).empty());

  for (auto [id, created] : {std::pair{"jb-10-a", 10}, std::pair{"jb-10-ab", 10}, std::pair{"jb-10-b", 10},
                             std::pair{"jb-20-a", 20}, std::pair{"jb-5-z", 5}})
    ASSERT_TRUE(store.create(record(id, std::string("k") + id, created)));
  // Not jobs: a name that is no id, directories without or with a broken job.json.
  stdfs::create_directories(store.root / "a.b");
  // This job.json is a valid one copied from another job, so the directory's name is the sole
  // reason not to count it as a job.
  testsupport::write_file(store.root / "a.b" / "job.json", testsupport::read_file(store.job_dir(job_id("jb-5-z")) / "job.json"));
  stdfs::create_directories(store.root / "jb-1-empty");
  testsupport::write_file(store.root / "jb-2-blank" / "job.json", "");
  testsupport::write_file(store.root / "jb-3-bad" / "job.json", "{");

  std::vector<std::string> ids;
  for (const auto& r : ok(store.list())) ids.push_back(r.id.str());
  // Order is by creation time, newest first, compared as a number: 5 comes last although "jb-5-z"
  // is the greatest id as text. Equal times fall back to the id in descending text order, so for
  // time 10 "jb-10-b" precedes "jb-10-ab", which precedes "jb-10-a".
  EXPECT_EQ(ids, (std::vector<std::string>{"jb-20-a", "jb-10-b", "jb-10-ab", "jb-10-a", "jb-5-z"}));

  // Loading by id reports what is wrong: a directory without job.json reads as no such job, while
  // an unparsable file is called malformed and keeps the parse error as the second link of its
  // chain.
  auto missing = store.load(job_id("jb-1-empty"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no job jb-1-empty (" + (store.root / "jb-1-empty" / "job.json").string() + ")");
  auto malformed = store.load(job_id("jb-3-bad"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), (store.root / "jb-3-bad" / "job.json").string() + " is malformed");
  EXPECT_EQ(malformed.error().chain().size(), 2u);

  // Root ignores permission bits, so the unreadable directory can be staged only under another
  // user.
  if (geteuid() != 0) {
    ::chmod(store.root.c_str(), 0);
    auto denied = JobStore(store.root).list();  // a store that has not listed yet: it reads the disk
    ::chmod(store.root.c_str(), 0755);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "listing " + store.root.string());
  }
}

TEST(JobIds, MintedFromTimeKeyAndSender) {
  // The literal pins how the suffix is derived. The same time, key and sender must give the same
  // id again, which is what lets a resubmission in the same second meet its earlier attempt.
  EXPECT_EQ(JobStore::mint_id(1700000000, job_key("k1"), node(kZeros)).str(), "jb-1700000000-945c2135");
  EXPECT_EQ(JobStore::mint_id(0, job_key("k1"), node(kZeros)).str().rfind("jb-0-", 0), 0u);
  // The largest time has 20 digits, so the id takes 3 + 20 + 1 + 8 = 32 characters, which is
  // exactly the limit checked here.
  auto max = JobStore::mint_id(UINT64_MAX, job_key("k1"), node(kZeros)).str();
  EXPECT_LE(max.size(), 32u);
  EXPECT_NE(JobStore::mint_id(1700000000, job_key("k2"), node(kZeros)),
            JobStore::mint_id(1700000000, job_key("k1"), node(kZeros)));
  // Times before the epoch are clamped to 0 instead of wrapping to a huge unsigned number, and
  // fractions are cut off, so 1999 ms gives 1.
  EXPECT_EQ(bench::job::now_s(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(bench::job::now_s(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999))), 1u);
}

// A crash between making a job's directory and indexing its key: the resubmission in the
// same second gets another id, and the next start sweeps the unannounced job away.
// The runner lists every few seconds: only the first listing reads the disk, and the store's
// own writes, through any copy of it, keep the listing true.
TEST(JobStore, ListsFromTheDiskOnceAndThenFromWhatItWrote) {
  testsupport::TempDir tmp;
  JobStore store(tmp / "jobs");
  ASSERT_TRUE(store.create(record("jb-5-aa", "k5", 5)));
  auto ids = [](const JobStore& s) {
    std::vector<std::string> out;
    for (const auto& r : ok(s.list())) out.push_back(r.id.str());
    return out;
  };
  EXPECT_EQ(ids(store), std::vector<std::string>{"jb-5-aa"});  // made before the first listing: read from disk

  // Written behind the store's back (by a store of its own): not read again.
  ASSERT_TRUE(JobStore(store.root).create(record("jb-9-bb", "k9", 9)));
  EXPECT_EQ(ids(store), std::vector<std::string>{"jb-5-aa"});

  // A copy shares the listing with its original. What is created, saved or removed through one
  // shows up in the other, as the checks below test in both directions.
  JobStore copy = store;  // as the job machine holds it
  ASSERT_TRUE(copy.create(record("jb-7-aa", "k7", 7)));
  auto done = record("jb-5-aa", "k5", 5);
  done.state = JobState::Done;
  ASSERT_TRUE(copy.save(done));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"jb-7-aa", "jb-5-aa"}));
  // The oldest job is last in the listing, so this is jb-5-aa, and its state shows that the save
  // through the copy replaced the listed record.
  EXPECT_EQ(ok(store.list()).back().state, JobState::Done);
  ASSERT_TRUE(store.remove(done));
  EXPECT_EQ(ids(copy), std::vector<std::string>{"jb-7-aa"});

  // The two jobs are jb-7-aa and jb-9-bb. The second was on disk all along but stayed unknown to
  // the first store.
  EXPECT_EQ(ids(JobStore(store.root)).size(), 2u);  // a new store (a restart) reads the disk again
}

// What the runner asks for every few seconds: the jobs of one state, in the listing's order,
// without copying the finished ones kept beside them.
TEST(JobStore, OneStatesJobsAreListedInTheListingsOrder) {
  testsupport::TempDir tmp;
  JobStore store(tmp / "jobs");
  ASSERT_TRUE(store.create(record("jb-5-aa", "k5", 5)));
  auto done = record("jb-6-aa", "k6", 6);
  ASSERT_TRUE(store.create(done));
  done.state = JobState::Done;
  ASSERT_TRUE(store.save(done));
  ASSERT_TRUE(store.create(record("jb-7-aa", "k7", 7)));
  auto ids = [](const std::vector<JobRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id.str());
    return out;
  };
  EXPECT_EQ(ids(ok(store.list())), (std::vector<std::string>{"jb-7-aa", "jb-6-aa", "jb-5-aa"}));
  EXPECT_EQ(ids(ok(store.list(JobState::Queued))), (std::vector<std::string>{"jb-7-aa", "jb-5-aa"}));
  EXPECT_EQ(ids(ok(store.list(JobState::Done))), std::vector<std::string>{"jb-6-aa"});
  // A state that no job is in gives an empty list, not an error.
  EXPECT_TRUE(ok(store.list(JobState::Running)).empty());
}

TEST(JobStore, ACreationCutShortNeitherBlocksTheResubmissionNorRunsLater) {
  testsupport::TempDir tmp;
  JobStore store(tmp / "jobs");
  auto sender = node(kZeros);
  auto first = JobStore::mint_id(100, job_key("k1"), sender);
  // While no job has taken the minted id, it is handed out unchanged.
  EXPECT_EQ(store.mint_free_id(100, job_key("k1"), sender), first);
  auto cut = record(first.str(), "k1", 100);
  ASSERT_TRUE(store.create(cut));
  stdfs::remove(store.index_path(cut.key));  // the index write never happened

  // The directory left by the broken attempt occupies the first id, so another one is found. Its
  // time part stays 100 and just the suffix differs.
  auto again = store.mint_free_id(100, job_key("k1"), sender);
  EXPECT_NE(again, first);
  EXPECT_EQ(again.str().rfind("jb-100-", 0), 0u);
  auto resubmitted = record(again.str(), "k1", 100);
  ASSERT_TRUE(store.create(resubmitted));

  // A job made after the start, and an indexed one, stay; so does a done one.
  auto late = record("jb-200-bb", "k2", 200);
  ASSERT_TRUE(store.create(late));
  stdfs::remove(store.index_path(late.key));
  // The sweep takes jobs created before the given time that the index does not name. The first job
  // goes: it was made at 100, and the entry for its key k1 now names the resubmission. That one is
  // as old but indexed, so it stays, and the job made at 200 is too new.
  EXPECT_EQ(store.sweep_unindexed(150), 1u);
  EXPECT_FALSE(stdfs::exists(store.job_dir(first)));
  // The swept job shares its key with the live one, so sweeping must leave the index entry for k1
  // alone.
  EXPECT_EQ(ok(store.by_key(job_key("k1")))->id, again);
  EXPECT_TRUE(stdfs::exists(store.job_dir(late.id)));
  EXPECT_EQ(store.sweep_unindexed(150), 0u);
}

TEST(WriteAtomic, TemporaryNamesAreUniquePerWriter) {
  auto pid = std::to_string(getpid());
  // The temporary sits beside its target and replaces the extension with tmp, the process id and
  // the number. A name without an extension gets them appended, and the leading dot of ".hidden"
  // does not start an extension.
  EXPECT_EQ(bench::job::temp_path("/d/job.json", 3), stdfs::path("/d/job.tmp." + pid + ".3"));
  EXPECT_EQ(bench::job::temp_path("/d/k1", 0), stdfs::path("/d/k1.tmp." + pid + ".0"));
  EXPECT_EQ(bench::job::temp_path("/d/.hidden", 1), stdfs::path("/d/.hidden.tmp." + pid + ".1"));

  // Writers on several threads never see a torn file nor trip over each other's temporaries.
  testsupport::TempDir tmp;
  const auto target = tmp / "job.json";
  // Two long texts of one repeated letter make a torn file easy to spot: a mixture or a shorter
  // text equals neither.
  const std::string a(100000, 'a'), b(100000, 'b');
  // The target has to exist before the threads start, because the reading loop below expects one
  // of the two texts from its first pass.
  ASSERT_TRUE(bench::job::write_atomic(target, a));
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!bench::job::write_atomic(target, t % 2 ? a : b)) failed = true;
    });
  for (int i = 0; i < 200; ++i) {
    auto text = testsupport::read_file(target);
    EXPECT_TRUE(text == a || text == b);
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(failed);
  // After 200 concurrent writes the target is the sole entry, so no writer left its temporary
  // behind. This count is valid only once the threads are joined.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator()), 1);
}

}  // namespace
