/*
 * Runs the real process supervisor against a shell script that stands in for the engine, and
 * checks how each kind of ending is reported. A test builds a Fixture, takes a ChildSpec from it,
 * spawns the child and hands the same spec to `wait`, which passes events to a callback and
 * returns a WaitEnd. The child's output goes through the log file named in the spec, so a test can
 * fill that file beforehand or follow a process it did not spawn. A process is identified by pid
 * and start time together, and both `wait` and `kill` are checked against a pid whose start time
 * does not match.
 */
#include "agent/bench/supervise.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/bench/child.hpp"
#include "agent/bench/ports_std.hpp"
#include "core/io/fs.hpp"
#include "core/io/process.hpp"
#include "core/io/spawn.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using bench::ports::ChildSpec;
using bench::ports::Spawned;
using bench::ports::WaitEnd;
using bench::ports_std::StdPorts;
using msg::bench_event::EventKind;
using msg::bench_event::LogStream;
using msg::bench_event::Verdict;
using msg::bench_event::VerdictKind;

// A fake engine whose benchmark run is chosen by FAKE_COR.
constexpr const char* kFakeCor = R"(#!/bin/sh
case "$FAKE_COR" in
  pass) echo "[1.5s] warming up"; echo "Pass: all good"; exit 0;;
  fail) echo "Pass: early"; echo "   Fail: broke"; exit 1;;
  norecord) echo "nothing to report"; exit 3;;
  signal) echo "Info: dying"; kill -KILL $$;;
  hang) echo started; exec sleep 30;;
  partial) echo started; printf 'no line feed'; exec sleep 30;;
  cancel) echo "Pass: fine"; exec sleep 30;;
  stubborn) trap '' TERM; echo started; sleep 30; exit 0;;
  quiet) exit 0;;
esac
exit 99
)";

// Each fixture writes its own copy of the script into its own temporary directory, so no log or
// script carries over from one case to the next.
struct Fixture {
  testsupport::TempDir tmp;
  StdPorts ports{bench::config::BenchConfig{}};
  Fixture() { testsupport::write_file(tmp / "bin" / "cor", kFakeCor, true); }

  // The script reads its mode from the environment, and PATH goes along because it calls `sleep`.
  // The 60 s defaults outlast the script's longest sleep of 30 s, so neither limit fires unless a
  // test lowers it.
  ChildSpec spec(const std::string& mode, std::chrono::milliseconds stall = 60s,
                 std::chrono::milliseconds max_run = 60s) const {
    return ChildSpec{{(tmp / "bin" / "cor").string(), "benchmark", "run", "g"},
                     tmp.path(),
                     {{"PATH", "/usr/bin:/bin"}, {"FAKE_COR", mode}},
                     tmp / "child.log",
                     stall,
                     max_run};
  }
};

// Ends a child the test started whatever the test's outcome.
struct Reaper {
  // Held by reference, so a Reaper has to be declared after its Fixture: locals are destroyed in
  // reverse order, and the ports must still exist when the destructor calls `kill`.
  StdPorts& ports;
  Spawned child;
  ~Reaper() { ports.kill(child); }
};

// Flattens the Log events into one list of lines and skips events of other kinds. With `batches`
// given, it also records how many lines each event carried, which the flat list no longer shows.
std::vector<std::string> log_lines(const std::vector<EventKind>& events, std::vector<std::size_t>* batches = nullptr) {
  std::vector<std::string> lines;
  for (const auto& e : events)
    if (const auto* log = std::get_if<EventKind::Log>(&e.v)) {
      EXPECT_EQ(log->stream, LogStream::Run);
      if (batches) batches->push_back(log->lines.size());
      lines.insert(lines.end(), log->lines.begin(), log->lines.end());
    }
  return lines;
}

TEST(Supervise, EveryEndingOfAChild) {
  // Timeout and stall use the same silent script and differ in which limit is cut to 300 ms while
  // the other stays at 60 s. A death by signal is expected as 128 plus the signal number, so
  // SIGKILL gives 137, and the verdict printed before it still counts.
  struct Case {
    std::string name, mode;
    std::chrono::milliseconds stall, max_run;
    bool cancel_on_first_line;
    WaitEnd want;
  } cases[] = {
      {"pass", "pass", 60s, 60s, false, {WaitEnd::Exited{0, Verdict{VerdictKind::Pass, "all good"}}}},
      {"a later verdict wins", "fail", 60s, 60s, false, {WaitEnd::Exited{1, Verdict{VerdictKind::Fail, "broke"}}}},
      {"no record", "norecord", 60s, 60s, false, {WaitEnd::Exited{3, std::nullopt}}},
      {"killed by a signal", "signal", 60s, 60s, false, {WaitEnd::Exited{128 + 9, Verdict{VerdictKind::Info, "dying"}}}},
      {"timeout", "hang", 60s, 300ms, false, {WaitEnd::TimedOut{0}}},
      {"stall", "hang", 300ms, 60s, false, {WaitEnd::Stalled{0}}},
      {"a partial line is no sign of life", "partial", 300ms, 60s, false, {WaitEnd::Stalled{0}}},
      {"cancel beats the verdict", "cancel", 60s, 60s, true, {WaitEnd::Cancelled{}}},
      {"KILL follows an ignored TERM", "stubborn", 60s, 60s, true, {WaitEnd::Cancelled{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Time allowed between TERM and KILL. The stubborn script has to sit through it, because a
    // signal ignored by the shell stays ignored in the `sleep` it starts.
    f.ports.set_grace(300ms);
    auto spec = f.spec(c.mode, c.stall, c.max_run);
    auto spawned = f.ports.spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error().alternate();
    Reaper reaper{f.ports, *spawned};
    EXPECT_GT(spawned->start_ticks, 0u);
    std::atomic<bool> cancel{false};
    std::vector<EventKind> events;
    auto began = std::chrono::steady_clock::now();
    auto end = f.ports.wait(*spawned, spec, cancel, [&](EventKind e) {
      // Cancelling from the callback ties it to output the child has already written, with no
      // delay to guess at. The stubborn script sets its trap before it prints, so TERM cannot
      // arrive too early, and the `cancel` script has already printed its Pass line by then.
      if (c.cancel_on_first_line) cancel = true;
      events.push_back(std::move(e));
    });
    ASSERT_TRUE(end) << end.error().alternate();
    EXPECT_EQ(*end, c.want);
    // Every child here would sleep 30 s: ending well before means it was stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    // Gone and reaped: its pid names nothing any more.
    io::fs::StdFileSystem files;
    EXPECT_EQ(bench::child::start_ticks(files, spawned->pid), std::nullopt);
    // One line of output can yield two events: the progress text loses its bracketed time, while
    // the log keeps the line as written. The progress event has to come first.
    if (c.mode == "pass") {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.front(), (EventKind{EventKind::Progress{"warming up", ""}}));
      EXPECT_EQ(log_lines(events), (std::vector<std::string>{"[1.5s] warming up", "Pass: all good"}));
    }
  }
}

TEST(Supervise, LogLinesAreCleanedCutAndBatched) {
  Fixture f;
  // This mode prints nothing, so all the lines and the verdict come from the text written to the
  // log below.
  auto spec = f.spec("quiet");
  std::string log = "   Info: a note\n" + std::string(5000, 'x') + "\n";
  for (int i = 0; i < 130; ++i) log += "n" + std::to_string(i) + "\n";
  log += "\x1b[31mred\r\n";
  log += "\xff ok\n";
  log += std::string(1999, 'y') + "\xc3\xa9" + "\n";  // a two-byte character across byte 2000
  log += "partial";
  testsupport::write_file(spec.log, log);  // there before the child starts, read at once
  auto spawned = f.ports.spawn(spec);
  ASSERT_TRUE(spawned);
  Reaper reaper{f.ports, *spawned};
  std::atomic<bool> cancel{false};
  std::vector<EventKind> events;
  auto end = f.ports.wait(*spawned, spec, cancel, [&](EventKind e) { events.push_back(std::move(e)); });
  ASSERT_TRUE(end);
  // The verdict is taken from the log's first line, without its indent, and the 134 ordinary lines
  // after it do not displace it.
  EXPECT_EQ(*end, (WaitEnd{WaitEnd::Exited{0, Verdict{VerdictKind::Info, "a note"}}}));
  std::vector<std::size_t> batches;
  auto lines = log_lines(events, &batches);
  // 1 note, 1 long line, 130 numbered lines and 3 odd ones make 135, which split into 64 + 64 + 7.
  // The closing "partial" has no line feed and is not delivered, even though the child has ended.
  EXPECT_EQ(batches, (std::vector<std::size_t>{64, 64, 7}));
  ASSERT_EQ(lines.size(), 135u);
  EXPECT_EQ(lines[0], "   Info: a note");
  // The 5000 bytes are cut to 2000, and the ellipsis is added on top of that limit.
  EXPECT_EQ(lines[1], std::string(2000, 'x') + "\u2026");
  EXPECT_EQ(lines[2], "n0");
  EXPECT_EQ(lines[131], "n129");
  // The escape byte and the carriage return are dropped, but the printable rest of the colour
  // sequence stays.
  EXPECT_EQ(lines[132], "[31mred");
  EXPECT_EQ(lines[133], "\ufffd ok");
  // The line is 2001 bytes long and a cut at 2000 would split the last character, so that
  // character goes as a whole and 1999 bytes remain before the ellipsis.
  EXPECT_EQ(lines[134], std::string(1999, 'y') + "\u2026");
  // The child's output follows what was there, appended.
  EXPECT_EQ(testsupport::read_file(spec.log), log);
}

TEST(Supervise, SpawnRefusals) {
  Fixture f;
  auto spec = f.spec("quiet");
  spec.argv.clear();
  EXPECT_EQ(f.ports.spawn(spec).error().message(), "empty argv");
  spec = f.spec("quiet");
  // A missing program has to be reported by `spawn` itself, not later as the exit of a child.
  spec.argv[0] = (f.tmp / "absent").string();
  EXPECT_EQ(f.ports.spawn(spec).error().message(), "spawning " + spec.argv[0]);
  spec = f.spec("quiet");
  spec.log = f.tmp / "no-such-dir" / "child.log";
  EXPECT_FALSE(f.ports.spawn(spec));
}

TEST(Supervise, ReattachesByPidAndStartTime) {
  Fixture f;
  io::fs::StdFileSystem files;
  // A pid that now names another process (its start time differs) ends the wait at once.
  auto other = io::spawn::start({{"sleep", "30"}, {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(other);
  auto pid = static_cast<std::uint32_t>(other->pid);
  auto ticks = bench::child::start_ticks(files, pid);
  ASSERT_TRUE(ticks);
  std::atomic<bool> cancel{false};
  auto spec = f.spec("quiet");
  auto noop = [](EventKind) {};
  // One tick more than the real start time is enough to make the pid count as another process,
  // although that process is alive and would sleep for 30 s.
  auto end = f.ports.wait(Spawned{*ticks + 1, pid}, spec, cancel, noop);
  ASSERT_TRUE(end);
  // The code is -1 when the exit status cannot be known.
  EXPECT_EQ(*end, (WaitEnd{WaitEnd::Exited{-1, std::nullopt}}));
  // Nor does `kill` touch it.
  f.ports.kill(Spawned{*ticks + 1, pid});
  EXPECT_EQ(bench::child::start_ticks(files, pid), ticks);
  ::kill(other->pid, SIGKILL);
  // The test started this process itself, so it also has to collect it after the kill.
  ASSERT_TRUE(io::spawn::wait(*other));

  // A child of someone else that still runs is followed until it goes; its status is not
  // ours to read, its verdict is.
  testsupport::write_file(f.tmp / "bin" / "launch",
                          "#!/bin/sh\n( sleep 1; echo 'Pass: found again' ) >> \"$1\" 2>&1 < /dev/null &\necho $!\n",
                          true);
  io::process::StdProcessRunner runner;
  // The launcher puts a subshell in the background, prints its pid and exits, so the subshell is
  // no child of this test. Its output is redirected to the log, which leaves the launcher's own
  // output holding nothing but the pid.
  auto launched = runner.run({(f.tmp / "bin" / "launch").string(), spec.log.string()});
  ASSERT_TRUE(launched);
  auto orphan = static_cast<std::uint32_t>(std::stoul(launched->stdout));
  auto orphan_ticks = bench::child::start_ticks(files, orphan);
  // The subshell sleeps for a second before printing, which leaves time to read its start time
  // while it still runs.
  ASSERT_TRUE(orphan_ticks);
  end = f.ports.wait(Spawned{*orphan_ticks, orphan}, spec, cancel, noop);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (WaitEnd{WaitEnd::Exited{-1, Verdict{VerdictKind::Pass, "found again"}}}));
}

TEST(Supervise, KillEndsAndReapsAChildThatWillNotBeWaitedFor) {
  Fixture f;
  auto spec = f.spec("stubborn");
  auto spawned = f.ports.spawn(spec);
  ASSERT_TRUE(spawned);
  // No `wait` follows, so `kill` has to collect the child as well as end it.
  f.ports.kill(*spawned);
  io::fs::StdFileSystem files;
  EXPECT_EQ(bench::child::start_ticks(files, spawned->pid), std::nullopt);
  // A Reaper depends on this: after a completed `wait` it calls `kill` on a child that is already
  // gone.
  f.ports.kill(*spawned);  // a second time is harmless
}

}  // namespace

namespace {

}  // namespace
