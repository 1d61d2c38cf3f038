/*
 * Tests the event journal of a bench job, a file with one JSON event per line, numbered from 1
 * without gaps. Events go in through append, which numbers them and wakes watchers, and come back
 * through replay or a plain read of the file. Most of the tests damage the file or make a write
 * fail, then check that whole lines survive and the numbering goes on where it stopped. The last
 * test runs a writer thread against a follower coroutine, which has to start watching before it
 * replays.
 */
#include "agent/bench/journal.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <thread>

#include "agent/runtime/runtime.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench::journal::Journal;
using msg::bench::JobState;
using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;
using msg::bench_event::Outcome;

const stdfs::path kBenchData = stdfs::path(CORVANECTL_TEST_DATA) / "bench";

template <class T>
T value_of(base::Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().alternate());
  return std::move(*r);
}

msg::bench::JobId job_id() { return *msg::bench::JobId::parse("jb-1700000000-945c2135"); }

// The position doubles as a marker: most tests set it to the expected sequence number, so an
// event's content tells which append it came from.
EventKind queued(std::uint32_t position) { return EventKind{EventKind::Queued{position}}; }

std::vector<std::uint64_t> seqs(const std::vector<BenchEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// Both ends are included, and a start above the end gives an empty list. The replay test relies on
// that when it asks for 6 to 5.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto s = from; s <= to; ++s) out.push_back(s);
  return out;
}

TEST(Journal, GoldenFirstLinesAndReplayFromAnyNumber) {
  testsupport::TempDir tmp;
  auto path = tmp / "events.ndjson";
  auto j = value_of(Journal::open(path, job_id()));
  EXPECT_EQ(j.seq_high(), 0u);
  // Opening does not create the file. It first appears with the first append.
  EXPECT_FALSE(stdfs::exists(path));

  auto sha = *msg::bench::Sha::parse("0123456789abcdef0123456789abcdef01234567");
  auto first = value_of(j.append(queued(1), 1700000000000));
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.job, job_id());
  value_of(j.append(EventKind{EventKind::Preparing{sha, true}}, 1700000000250));
  // Heartbeats are live only: nothing written, no number used.
  auto beat = j.append(EventKind{EventKind::Heartbeat{JobState::Building, 2}}, 1);
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().message(), "heartbeats are never journaled");
  value_of(j.append(EventKind{EventKind::Build{false, "no build of this commit"}}, 1700000001000));
  value_of(j.append(EventKind{EventKind::Log{msg::bench_event::LogStream::Build, {"Compiling cor", "tab\there \"q\""}}},
              1700000002000));
  value_of(j.append(EventKind{EventKind::Done{Outcome{Outcome::Failed{JobState::Building, "exit 101"}}}}, 1700000003000));

  EXPECT_EQ(testsupport::read_file(path), testsupport::read_file(kBenchData / "events_first_lines.ndjson"));
  // The process mask can be read only by setting it, so it is set to 0 and put back at once. The
  // journal should have the ordinary mode of a new file, 0666 less the mask.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(testsupport::mode_of(path), 0666u & ~mask);
  EXPECT_EQ(j.seq_high(), 5u);

  auto all = value_of(j.replay(0));
  EXPECT_EQ(seqs(all), range(1, 5));
  EXPECT_EQ(all[1].kind, (EventKind{EventKind::Preparing{sha, true}}));
  // Replay starts at the given number inclusively. Asking for 6, one past the last, gives an empty
  // list, which is what a follower that is up to date gets.
  for (std::uint64_t from = 1; from <= 6; ++from) EXPECT_EQ(seqs(value_of(j.replay(from))), range(from, 5)) << from;

  // Reopened, the numbering continues.
  auto again = value_of(Journal::open(path, job_id()));
  EXPECT_EQ(again.seq_high(), 5u);
  EXPECT_EQ(value_of(again.append(queued(1), 1)).seq, 6u);
  // A journal that was never written reads as empty rather than as an error.
  EXPECT_EQ(value_of(bench::journal::read_events(tmp / "none.ndjson", 0)).size(), 0u);
}

TEST(Journal, ReadingLines) {
  const std::string a = R"({"job":"jb-1","seq":1,"at_ms":0,"kind":"queued","position":1})";
  const std::string b = R"({"job":"jb-1","seq":2,"at_ms":0,"kind":"queued","position":2})";
  // The line feed decides how damage is judged. A last line without one may be a cut append, so it
  // is dropped if it does not parse, even when cut inside a UTF-8 character, and kept if it is
  // whole. A terminated line that is no single event makes the file corrupt, and so does an empty
  // line between events, though one at the end is harmless.
  struct Case {
    std::string text;
    std::vector<std::uint64_t> seqs;
    bool corrupt = false;
  } cases[] = {
      {a + "\r\n" + b + "\r\n", {1, 2}},
      {a + "\n" + b + "\n\n", {1, 2}},
      {a + "\n" + b, {1, 2}},
      {a + "\n" + b.substr(0, 20), {1}},
      {a + "\n" + "{\"job\":\"jb-1\",\"seq\":2,\"at_ms\":0,\"kind\":\"log\",\"stream\":\"run\",\"lines\":[\"\xc3", {1}},
      {a + "\n  " + b + "  \n", {1, 2}},
      {a + "\n\n" + b + "\n", {}, true},
      {a + "\n" + "nope\n" + b + "\n", {}, true},
      {a + "\n" + "\xff\n" + b + "\n", {}, true},
      {a + " " + a + "\n" + b + "\n", {}, true},
  };
  testsupport::TempDir tmp;
  auto path = tmp / "events.ndjson";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::write_file(path, c.text);
    auto r = bench::journal::read_events(path, 0);
    if (c.corrupt) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), path.string() + " is corrupt");
      EXPECT_EQ(r.error().chain().size(), 2u);
      // Opening applies the same judgement, so no new events are added behind a corrupt line.
      EXPECT_FALSE(Journal::open(path, job_id()));
    } else {
      EXPECT_EQ(seqs(value_of(std::move(r))), c.seqs);
    }
  }
  auto unreadable = bench::journal::read_events(tmp.path(), 0);
  ASSERT_FALSE(unreadable);
}

// A crash mid-append leaves part of a line at the end; the journal opens at the last whole
// line and goes on with the next number on a line of its own, for ever readable.
TEST(Journal, ACutLineIsDroppedAtOpenAndTheNumberingContinuesGaplessly) {
  testsupport::TempDir tmp;
  auto path = tmp / "events.ndjson";
  {
    auto j = value_of(Journal::open(path, job_id()));
    for (std::uint32_t i = 1; i <= 3; ++i) value_of(j.append(queued(i), i));
    // The accented letter takes two bytes in UTF-8, which allows a cut between them further down.
    value_of(j.append(EventKind{EventKind::Log{msg::bench_event::LogStream::Run, {"h\xc3\xa9llo"}}}, 4));
  }
  const std::string whole = testsupport::read_file(path);
  const std::size_t third_end = whole.find('\n', whole.find("\"seq\":3")) + 1;
  const std::size_t e_acute = whole.rfind("\xc3\xa9");
  // The cuts fall before the final line feed, inside the accented letter, shortly after the start
  // of line four, and just before its end.
  for (std::size_t cut : {whole.size() - 1, e_acute + 1, third_end + 5, whole.size() - 3}) {
    SCOPED_TRACE(cut);
    testsupport::write_file(path, whole.substr(0, cut));
    // Here the fourth event is complete and must be kept. The next append still needs a line of
    // its own, because two events on one line would make the journal corrupt.
    bool fourth_whole = cut == whole.size() - 1;  // only the line feed is missing
    std::uint64_t kept = fourth_whole ? 4 : 3;
    auto j = value_of(Journal::open(path, job_id()));
    EXPECT_EQ(j.seq_high(), kept);
    EXPECT_EQ(seqs(value_of(j.replay(1))), range(1, kept));
    EXPECT_EQ(value_of(j.append(queued(9), 9)).seq, kept + 1);
    // A second append shows that the first one ended its line properly after the repair.
    EXPECT_EQ(value_of(j.append(queued(9), 9)).seq, kept + 2);
    EXPECT_EQ(seqs(value_of(bench::journal::read_events(path, 0))), range(1, kept + 2));
    EXPECT_EQ(value_of(Journal::open(path, job_id())).seq_high(), kept + 2);
  }
}

TEST(Journal, AFailedAppendCountsForNothing) {
  testsupport::TempDir tmp;
  auto path = tmp / "events.ndjson";
  auto j = value_of(Journal::open(path, job_id()));
  auto rx = j.watch();
  // A directory of the same name blocks the open, and it does so for root as well, which removed
  // permissions would not.
  stdfs::create_directories(path);  // the file cannot be opened for appending
  auto failed = j.append(queued(1), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "opening " + path.string());
  EXPECT_EQ(j.seq_high(), 0u);
  stdfs::remove(path);
  // The failed attempt used no number, so the retry becomes event 1 and the watcher is told of 1.
  EXPECT_EQ(value_of(j.append(queued(1), 1)).seq, 1u);
  EXPECT_EQ(rx.get(), 1u);
}

// Files of this process may grow to `limit` bytes and no further while it lives: a write
// that crosses the limit is cut short there and the next one fails, as on a disk that fills
// in the middle of a line.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process. With it ignored, the write fails with an error that
    // the journal can report.
    ignored_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard one is kept, because an unprivileged process could
    // not raise it again afterwards.
    const rlimit lowered{limit, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // The limit is lifted before the old handler returns, so no write can meet the default action
  // while the limit still holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, ignored_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*ignored_)(int) = SIG_DFL;
};

// An append that fails part way through its line takes the part back: the journal holds only
// whole lines, and the next append goes on a line of its own under the same number.
TEST(Journal, AnAppendCutShortLeavesOnlyWholeLines) {
  testsupport::TempDir tmp;
  auto path = tmp / "events.ndjson";
  auto j = value_of(Journal::open(path, job_id()));
  value_of(j.append(queued(1), 1));
  const std::string first = testsupport::read_file(path);
  const std::size_t line = first.size();  // the second line is as long: one digit for each number
  // The room left for the second line ranges from nothing, where the write fails at once, to one
  // byte short of the full line.
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, line / 2, line - 1}) {
    SCOPED_TRACE(room);
    // Declared outside the inner block so that the result outlives the limit, and the checks run
    // with normal file sizes again.
    base::Result<BenchEvent> failed = base::fail(base::Error("not tried"));
    {
      FileSizeLimit limit(first.size() + room);
      failed = j.append(queued(2), 2);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "File too large (os error 27)");
    EXPECT_EQ(testsupport::read_file(path), first);
    // The number stays at 1 after a failure, so each round of the loop tries event 2 afresh from
    // the same file.
    EXPECT_EQ(j.seq_high(), 1u);
  }
  EXPECT_EQ(value_of(j.append(queued(2), 2)).seq, 2u);
  const std::string both = testsupport::read_file(path);
  EXPECT_EQ(both.substr(0, first.size()), first);
  // Exactly two lines' worth of bytes shows that none of the four failed attempts left a remnant.
  EXPECT_EQ(both.size(), 2 * line);
  EXPECT_EQ(seqs(value_of(bench::journal::read_events(path, 0))), range(1, 2));
  EXPECT_EQ(value_of(Journal::open(path, job_id())).seq_high(), 2u);
}

TEST(Journal, AWatcherSeesEachNewEventOnceAndInOrder) {
  testsupport::TempDir tmp;
  auto j = value_of(Journal::open(tmp / "events.ndjson", job_id()));
  // One event must exist beforehand, because the follower reads the last element of its list
  // before it waits.
  value_of(j.append(queued(1), 1));
  constexpr std::uint64_t kLast = 40;
  runtime::Runtime rt(2);
  // The follower's way: watch first, then replay from the first number not yet seen.
  auto rx = j.watch();
  auto seen_before = value_of(j.replay(0));
  std::thread writer([&] {
    for (std::uint64_t i = 2; i <= kLast; ++i) {
      value_of(j.append(queued(static_cast<std::uint32_t>(i)), i));
      // The short pauses vary the pace, so the follower sometimes waits for a single event and
      // sometimes finds several at once.
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The arguments are taken by value so that they live in the coroutine's own frame across its
  // suspensions.
  auto follow = [](Journal j, Journal::Receiver rx, std::vector<BenchEvent> seen) -> runtime::Task<std::vector<BenchEvent>> {
    while (seen.back().seq < kLast) {
      if (!co_await rx.changed()) break;
      // A wake-up means there may be something new, not exactly one event. Starting after the last
      // number seen picks up a whole batch and skips what the first replay already delivered.
      auto more = j.replay(seen.back().seq + 1);
      if (!more) break;
      for (auto& e : *more) seen.push_back(std::move(e));
    }
    co_return seen;
  };
  auto seen = rt.block_on(follow(j, std::move(rx), std::move(seen_before)));
  writer.join();
  EXPECT_EQ(seqs(seen), range(1, kLast));
  for (const auto& e : seen) EXPECT_EQ(e.kind, queued(static_cast<std::uint32_t>(e.seq)));

  // One taken now reports nothing already written, only the next append.
  auto late = j.watch();
  EXPECT_EQ(late.get(), kLast);
  value_of(j.append(queued(1), 1));
  auto wait = [](Journal::Receiver rx) -> runtime::Task<std::uint64_t> {
    co_await rx.changed();
    co_return rx.get();
  };
  EXPECT_EQ(rt.block_on(wait(std::move(late))), kLast + 1);
}

}  // namespace
