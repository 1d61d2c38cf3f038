/*
 * Exercises the helpers for benchmark child processes: reading a start time from a stat file,
 * signalling a process group, recognising progress lines and cleaning output text. The parsing
 * tests use fixed strings. The others also start real sleep or sh processes, so they need Linux's
 * /proc and those tools on the given PATH. On the passing path each test kills and reaps the child
 * it started.
 */
#include "agent/bench/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/io/spawn.hpp"
#include "support/paths.hpp"

namespace {

using msg::bench_event::EventKind;
EventKind progress(std::string phase, std::string detail) {
  return EventKind{EventKind::Progress{std::move(phase), std::move(detail)}};
}

// A stat line with fields 3.. numbered after themselves, so field 22 reads as 22.
std::string stat_line(const std::string& name) {
  std::string line = "4242 (" + name + ")";
  // Because of this numbering, a parser that is off by one field returns 21 or 23 and the failure
  // shows which way it slipped.
  for (int field = 3; field <= 52; ++field) line += " " + std::to_string(field == 3 ? 0 : field);
  return line + "\n";
}

TEST(ChildStat, StartTimeIsField22AfterTheLastParenthesis) {
  using bench::child::parse_start_ticks;
  EXPECT_EQ(parse_start_ticks(stat_line("cor")), 22u);
  // The name itself holds parentheses and numbers; counting from the first closing parenthesis
  // would land on a wrong field.
  EXPECT_EQ(parse_start_ticks(stat_line("a) b (c) 1 2 3")), 22u);
  // S is field 3 and the numbers 1 to 18 are fields 4 to 21, so +99 is field 22; a leading plus is
  // accepted.
  EXPECT_EQ(parse_start_ticks("1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 +99"), 99u);
  EXPECT_EQ(parse_start_ticks("1 (x)\tS  1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 77\n"), 77u);
  // In turn: empty text, no parentheses, too few fields, an exponent in field 22, and 2^64, which
  // is one more than 64 bits can hold.
  for (const char* bad : {"", "1 x S 1 2", "1 (x) S 1 2 3",
                          "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 1e3",
                          "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551616"})
    EXPECT_EQ(parse_start_ticks(bad), std::nullopt) << bad;
}

TEST(ChildStat, LiveProcessHasATimeAndAMissingOneHasNone) {
  testsupport::TempDir proc;
  io::fs::StdFileSystem files;
  // The temporary directory takes the place of /proc: process 7 has a stat file and process 8 has
  // none.
  testsupport::write_file(proc / "7/stat", stat_line("fixture (x)"));
  EXPECT_EQ(bench::child::start_ticks(files, 7, proc.path()), 22u);
  EXPECT_EQ(bench::child::start_ticks(files, 8, proc.path()), std::nullopt);

  auto child = io::spawn::start({{"sleep", "30"}, {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(child.ok());
  auto pid = static_cast<std::uint32_t>(child->pid);
  auto first = bench::child::start_ticks(files, pid);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(bench::child::start_ticks(files, pid), first);  // the same process reads the same
  kill(child->pid, SIGKILL);
  // Reaping has to come before the last check, since a killed child that nobody has waited for is
  // a zombie and keeps its stat file.
  ASSERT_TRUE(io::spawn::wait(*child).ok());
  EXPECT_EQ(bench::child::start_ticks(files, pid), std::nullopt);
}

TEST(ChildKill, StopsTheWholeGroup) {
  // The leader starts a grandchild in its group and reports its pid; both must go.
  testsupport::TempDir t;
  auto pidfile = t / "grandchild.pid";
  // `$!` is the pid of the background sleep, and `wait` keeps the shell alive as the group's
  // leader.
  auto child = io::spawn::start(
      {{"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"}, {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(child.ok());
  std::string text;
  // Polls for about 5 seconds, 500 rounds of 10 ms. The trailing newline shows that the whole
  // number was written; a partial read could yield a shorter, wrong pid.
  for (int i = 0; i < 500 && (text.empty() || text.back() != '\n'); ++i) {
    usleep(10000);
    if (std::filesystem::exists(pidfile)) text = testsupport::read_file(pidfile);
  }
  ASSERT_FALSE(text.empty());
  pid_t grandchild = std::stoi(text);
  // Without a shared group the kill below would prove nothing about the grandchild.
  ASSERT_EQ(getpgid(grandchild), child->pid);

  bench::child::kill_group(static_cast<std::uint32_t>(child->pid), "-KILL");
  auto end = io::spawn::wait(*child);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->signal, SIGKILL);
  // The grandchild is not ours to reap; it is gone once signalling it fails or it is a zombie
  // waiting for init.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat;
    if (std::filesystem::exists("/proc/" + std::to_string(grandchild) + "/stat"))
      stat = testsupport::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    // The text is empty when there is no stat file; otherwise the state letter follows the name,
    // as in "(sleep) Z".
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

// The two large ids do not fit a signed 32-bit pid; 0xffffffff would turn into -1.
TEST(ChildKill, IdsThatNameMoreThanAChildAreIgnored) {
  // Were 0 or 1 signalled as a group, this test process would die with the signal.
  for (std::uint32_t pid : {0u, 1u, 0x80000000u, 0xffffffffu}) bench::child::kill_group(pid, "-TERM");
  // An unknown signal text sends nothing: the child keeps running.
  auto child = io::spawn::start({{"sleep", "30"}, {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(child.ok());
  bench::child::kill_group(static_cast<std::uint32_t>(child->pid), "TERM");
  auto still = io::spawn::try_wait(*child);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, std::nullopt);
  // The same signal with its dash does arrive, which shows that the pid was right and only the
  // text was refused before.
  bench::child::kill_group(static_cast<std::uint32_t>(child->pid), "-TERM");
  auto end = io::spawn::wait(*child);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->signal, SIGTERM);
}

// Only the first bracket pair is taken as the time, and its content just has to end in `s`. An
// empty phase gives nothing. Escape bytes are dropped from the phase, but the printable rest of a
// colour code, such as `[31m`, stays.
TEST(ChildProgress, BracketedElapsedTimeThenThePhase) {
  struct Case {
    std::string line;
    std::optional<EventKind> want;
  } cases[] = {
      {"   [12.5s] warming up ", progress("warming up", "")},
      {"[0s]decode", progress("decode", "")},
      {"[anything at all s] x [1s] y", progress("x [1s] y", "")},
      {"[3s] \x1b[31mred\x1b[0m", progress("[31mred[0m", "")},
      {"[12.5s]   ", std::nullopt},
      {"12.5s] phase", std::nullopt},
      {"[12.5] phase", std::nullopt},
      {"Pass: fine", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::child::parse_progress(c.line), c.want) << c.line;
}

TEST(ChildSanitize, DropsControlsButTabsAndCutsAtACharacterBoundary) {
  using bench::child::sanitize;
  // The bytes c2 85 are U+0085, a control character, and go; c2 a0 is U+00A0, a no-break space,
  // and stays.
  EXPECT_EQ(sanitize("a\x1b[1mb\tc\r\n\x7f\xc2\x85\xc2\xa0"), "a[1mb\tc\xc2\xa0");
  EXPECT_EQ(sanitize(std::string(2000, 'x')), std::string(2000, 'x'));

  std::string two_byte;
  for (int i = 0; i < 1500; ++i) two_byte += "\xc3\xa9";  // 3000 bytes
  std::string cut2 = sanitize(two_byte);
  // The 2000 bytes kept are 1000 whole characters, and the ellipsis adds 3 bytes in UTF-8.
  EXPECT_EQ(cut2.size(), 2003u);
  EXPECT_EQ(cut2, two_byte.substr(0, 2000) + "\u2026");

  std::string three_byte;
  for (int i = 0; i < 1000; ++i) three_byte += "\u20ac";  // 3000 bytes
  std::string cut3 = sanitize(three_byte);
  // 2000 is not a multiple of 3, so the cut moves back to 1998 bytes, which is 666 whole
  // characters.
  EXPECT_EQ(cut3, three_byte.substr(0, 1998) + "\u2026");

  // Controls go before the length is measured.
  EXPECT_EQ(sanitize(std::string(1000, '\x01') + std::string(2000, 'y')), std::string(2000, 'y'));
}

}  // namespace
