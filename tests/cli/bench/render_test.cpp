/*
 * Pins the exact terminal text that the bench renderer produces for outcomes, events, job lists
 * and nodes. Small factories build message values in memory, the tests pass them to the renderer,
 * and most compare whole strings, so a changed separator or column width fails here. The node view
 * tests start from one minimal node and fill in more fields from there. Three tests feed in escape
 * sequences and line breaks and check that neither reaches the output or adds a line to it.
 */
#include "cli/commands/bench/render.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

namespace render = commands::bench::render;
using msg::bench::JobState;
using msg::bench::JobSummary;
using msg::bench_event::ArtifactKind;
using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;
using msg::bench_event::LogStream;
using msg::bench_event::Outcome;
using msg::bench_event::Verdict;
using msg::bench_event::VerdictKind;
using msg::bench_node::BenchNodeInfo;
using Metric = fleet::node::Metric;

// Forty hex digits, of which the expected texts show the first ten, 0123456789. Changing the
// leading digits means changing those literals too.
const std::string kRenderSha = "0123456789abcdef0123456789abcdef01234567";

// Fills the whole id with one byte, so the printed form is easy to predict: 0xab is expected as
// abab-abab-abab-abab.
fleet::NodeId node_id(std::uint8_t b) {
  fleet::NodeId::Bytes bytes;
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}
// The parse result is dereferenced without a check, so kRenderSha has to stay a text that parses.
msg::bench::Sha sha() { return *msg::bench::Sha::parse(kRenderSha); }
// Callers must pass an id that parses, because the result is dereferenced directly.
msg::bench::JobId jid(std::string_view s) { return *msg::bench::JobId::parse(s); }

// Wraps one alternative into a complete event, so a table row needs to name just the number, the
// time and the kind. The job id is fixed to jb-1 and is absent from the expected event lines.
template <class K>
BenchEvent event(std::uint64_t seq, std::uint64_t at_ms, K kind) {
  return BenchEvent{jid("jb-1"), seq, at_ms, EventKind{std::move(kind)}};
}

// The last member is set to r.sig in each outcome built here, and none of the expected sentences
// mentions it, so the rows also pin that it stays out of the text.
Outcome completed(std::int32_t exit, std::optional<Verdict> v, std::optional<std::string> record) {
  return Outcome{Outcome::Completed{exit, std::move(v), std::move(record), std::string("r.sig")}};
}

TEST(BenchRender, OutcomeSentences) {
  struct Case {
    Outcome outcome;
    std::string text;
  };
  // Exit status 0 is not enough to read as success: without a verdict the sentence begins with
  // "run failed". A Pass verdict does not rescue exit status 2 either, and then both facts are
  // named. In the row with a Fail verdict the text carries the verdict and leaves out the status
  // -1.
  const std::vector<Case> cases = {
      {completed(0, Verdict{VerdictKind::Pass, "ok"}, "gates/x.json"), "exit 0, Pass: ok, record gates/x.json"},
      {completed(0, std::nullopt, std::nullopt), "run failed: exit status 0, no verdict, no record"},
      {completed(-1, Verdict{VerdictKind::Fail, "slow"}, std::nullopt), "run failed: the gate said Fail: slow, no record"},
      {completed(2, Verdict{VerdictKind::Pass, "ok"}, "gates/x.json"),
       "run failed: exit status 2; the gate said Pass: ok, record gates/x.json"},
      {Outcome{Outcome::Failed{JobState::Building, "cargo exited 101"}}, "failed while Building: cargo exited 101"},
      {Outcome{Outcome::TimedOut{JobState::Running, 600}}, "timed out while Running after 600 s"},
      {Outcome{Outcome::Cancelled{node_id(0xab)}}, "cancelled by abab-abab-abab-abab"},
      {Outcome{Outcome::Orphaned{"agent restarted"}}, "orphaned: agent restarted"},
  };
  for (const Case& c : cases) EXPECT_EQ(render::outcome_text(c.outcome), c.text);
}

TEST(BenchRender, EventLinesOfEveryKind) {
  using K = EventKind;
  // Sixty-four characters, of which the Built row expects twelve. The shorter digest "abc" must
  // come out whole, without padding or reading past its end.
  const std::string digest(64, 'f');
  // The artifact line is built from the path and the size; the name, the digest and the kind do
  // not show up in it.
  msg::bench_event::ArtifactMeta meta{"record", "gates/x.json", 1234, digest, ArtifactKind::Record};
  struct Case {
    BenchEvent e;
    std::string line;
  };
  // 3,723,000 ms is 1 h, 2 min and 3 s, hence 01:02:03. 3,723,999 ms must give the same stamp,
  // because milliseconds are cut off and not rounded up. The Progress row with an empty second
  // text checks that no separator is left dangling after "warmup".
  const std::vector<Case> cases = {
      // The time of day is UTC clock time: a whole day wraps to midnight.
      {event(1, 86'400'000, K::Queued{2}), "[00:00:00 #1] queued at position 2"},
      {event(2, 3'723'000, K::Preparing{sha(), true}), "[01:02:03 #2] preparing 0123456789 (fetched)"},
      {event(3, 3'723'999, K::Preparing{sha(), false}), "[01:02:03 #3] preparing 0123456789"},
      {event(4, 0, K::Build{true, "same sha"}), "[00:00:00 #4] build: cached (same sha)"},
      {event(5, 0, K::Build{false, "no build"}), "[00:00:00 #5] build: no build"},
      {event(6, 0, K::Built{digest, false, 42}), "[00:00:00 #6] built ffffffffffff in 42s"},
      {event(7, 0, K::Built{"abc", true, 0}), "[00:00:00 #7] built abc in 0s (cache hit)"},
      {event(8, 0, K::Running{77, {"cor", "benchmark", "run"}}), "[00:00:00 #8] running pid 77: cor benchmark run"},
      {event(9, 0, K::Progress{"warmup", "3/10"}), "[00:00:00 #9] warmup  3/10"},
      {event(10, 0, K::Progress{"warmup", ""}), "[00:00:00 #10] warmup"},
      {event(11, 0, K::LogTruncated{4096}), "[00:00:00 #11] \u2026 4096 bytes of log not forwarded"},
      {event(12, 0, K::VerdictLine{Verdict{VerdictKind::Info, "fyi"}}), "[00:00:00 #12] Info: fyi"},
      {event(13, 0, K::Artifact{meta}), "[00:00:00 #13] artifact gates/x.json (1234 bytes)"},
      {event(14, 0, K::Done{Outcome{Outcome::Orphaned{"lost"}}}), "[00:00:00 #14] done \u2014 orphaned: lost"},
  };
  // Each of these events must give exactly one line, so the comparison is with a one-element
  // vector. The streamed line tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(render::event_lines(c.e), std::vector<std::string>{c.line}) << c.line;
}

TEST(BenchRender, LogLinesAreUnstampedAndHeartbeatsSilent) {
  // One output line comes from each text in the event, in order, and an empty text keeps its
  // prefix instead of vanishing. The event carries number 5 and 1000 ms, yet neither is printed.
  EXPECT_EQ(render::event_lines(event(5, 1000, EventKind::Log{LogStream::Build, {"a", "", "c d"}})),
            (std::vector<std::string>{"  build| a", "  build| ", "  build| c d"}));
  EXPECT_EQ(render::event_lines(event(5, 1000, EventKind::Log{LogStream::Run, {"x"}})),
            std::vector<std::string>{"  run| x"});
  // The result must be an empty vector; one empty string would still make a caller that prints
  // line by line emit a blank line.
  EXPECT_TRUE(render::event_lines(event(5, 1000, EventKind::Heartbeat{JobState::Running, 5})).empty());
}

// Varies the id, the state and the outcome and fixes the rest. The 17 is what appears under SEQ;
// the key "k" and the numbers 1 and 2 have no place in the table.
JobSummary summary(std::string_view id, JobState state, std::optional<Outcome> outcome) {
  return JobSummary{jid(id), *msg::bench::JobKey::parse("k"), sha(), *msg::bench::GateId::parse("decode-floor"),
                    state, 1, 2, 17, std::move(outcome)};
}

TEST(BenchRender, JobTable) {
  // An empty list gives a sentence of its own, without the header row.
  EXPECT_EQ(render::job_table({}), "no jobs\n");
  const std::string long_id = "jb-1700000000-0a1b2c3d4e5f";  // 26 characters: wider than its column
  std::string table = render::job_table({
      summary("jb-1", JobState::Running, std::nullopt),
      summary(long_id, JobState::Done, Outcome{Outcome::TimedOut{JobState::Running, 9}}),
  });
  // The long id is kept whole, still followed by two spaces, and pushes the rest of its row to the
  // right. A job without an outcome leaves the last column empty, so its row ends in the two
  // separator spaces. The state column is lower case, while the outcome sentence writes Running
  // with a capital.
  EXPECT_EQ(table,
            "JOB                     STATE       GATE                        SHA           SEQ  OUTCOME\n"
            "jb-1                    running     decode-floor                0123456789     17  \n"
            "jb-1700000000-0a1b2c3d4e5f  done        decode-floor                0123456789     17  "
            "timed out while Running after 9 s\n");
}

// Every text a node sends reaches the terminal without escapes, controls or line breaks of
// its own: a failed job's reason, a log line, a busy reason.
TEST(BenchRender, NodeTextsAreShownSanitised) {
  // Holds a window title sequence closed by BEL, a clear-screen sequence, a CR LF pair and a
  // right-to-left override. Sequences must go together with their payload, so "owned" disappears
  // too, and the line break is dropped without a space in its place: "broke" and "fake line"
  // become "brokefake line".
  const std::string hostile = "cargo \x1b]0;owned\x07\x1b[2Jbroke\r\nfake line\u202e";
  const Outcome failed{Outcome::Failed{JobState::Building, hostile}};
  EXPECT_EQ(render::event_lines(event(9, 1000, EventKind::Done{failed})),
            std::vector<std::string>{"[00:00:01 #9] done \u2014 failed while Building: cargo brokefake line"});
  // The line break inside one log text must not split it into two output lines.
  EXPECT_EQ(render::event_lines(event(5, 1000, EventKind::Log{LogStream::Run, {hostile}})),
            std::vector<std::string>{"  run| cargo brokefake line"});
  const std::string table = render::job_table({summary("jb-1", JobState::Done, failed)});
  // Only the end of the table is compared, which keeps this check independent of column widths.
  EXPECT_TRUE(table.ends_with("  failed while Building: cargo brokefake line\n")) << table;
  // One newline ends the header and one ends the row; a line break surviving from the reason would
  // raise the count.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2);
}

// Declared ahead of its definition because the next test already uses it.
BenchNodeInfo bare_node();

// A node's own line break cannot start a line of the node view that looks like one of ours.
TEST(BenchRender, NodeViewTextsKeepToTheirLine) {
  BenchNodeInfo n = bare_node();
  // With the newline kept, the rest of this text would look just like an alert line. It is
  // expected to stay on the first line, after "bench OFF", with the colour sequence removed.
  n.disabled_reason = "off\n  ALERT    \x1b[31mDiskLow: fake";
  // The node is not marked busy, yet the reason is still shown, in brackets after "idle".
  n.busy_reason = "\x1b]0;t\x07" "busy\r\nnow";  // split: "\x07b" would be one escape
  n.alerts.push_back(fleet::node::NodeAlert{fleet::node::AlertKind::DiskLow, fleet::node::Severity::Warning, "a\nb"});
  EXPECT_EQ(render::node_detail("box:9000", n),
            "box:9000  box (abab-abab-abab-abab)  corvanectl 0.4.0  bench OFF \u2014 off  ALERT    DiskLow: fake\n"
            "  gpu      none reported\n"
            "  built    nothing cached\n"
            "  queue    idle (busynow)  0 queued of 8  max run 3600 s\n"
            "  host     mem free n/a  disk free n/a\n"
            "  ALERT    DiskLow: ab\n");
}

// The smallest node the view tests work from: an identity with bench switched off. The queue depth
// and the run limit are set because the queue line prints both even when the node is idle. Tests
// that need more change their own copy.
BenchNodeInfo bare_node() {
  BenchNodeInfo n{node_id(0xab), fleet::DisplayName("box"), "0.4.0", 3, false};
  n.queue_depth = 8;
  n.max_run_s = 3600;
  return n;
}

// Missing parts are treated in two ways. The gpu, built and host lines stay and say that nothing
// is known, while the thermal, class, repo, signer and running lines are left out.
TEST(BenchRender, NodeWithoutOptionalParts) {
  EXPECT_EQ(render::node_detail("box:9000", bare_node()),
            "box:9000  box (abab-abab-abab-abab)  corvanectl 0.4.0  bench OFF \u2014 no reason given\n"
            "  gpu      none reported\n"
            "  built    nothing cached\n"
            "  queue    idle  0 queued of 8  max run 3600 s\n"
            "  host     mem free n/a  disk free n/a\n");
}

TEST(BenchRender, NodeWithEveryPart) {
  BenchNodeInfo n = bare_node();
  n.bench_enabled = true;
  // Set on purpose beside bench_enabled: the first line must end in "bench on" and not mention
  // this text.
  n.disabled_reason = "ignored while enabled";
  // Clock and temperature are shown as whole numbers, so 2405.6 becomes 2406 and 61.4 becomes 61.
  // The empty fourth text gives "cuda ?". The memory size is in bytes: 128 times 1024 cubed prints
  // as 128.0 GiB.
  n.gpu = msg::bench_node::GpuInfo{"GB10", 1, "580.1", "", Metric::from(2405.6), 2000, Metric::from(61.4),
                                  Metric::from(128.0 * 1024 * 1024 * 1024), Metric::from(0.1), true};
  // The NaN among the readings must not reach the text or spoil the comparison of the others;
  // 55.7, the highest, is shown as 56. The last number counts KiB, unlike the gpu memory above, so
  // 16 * 1024 * 1024 prints as 16.0 GiB.
  n.thermal = msg::bench_node::HostThermal{{41.2, std::numeric_limits<double>::quiet_NaN(), 55.7}, true, 3003.0,
                                           16 * 1024 * 1024};
  n.hardware_class = "dgx-spark";
  n.corvane_repo = msg::bench_node::RepoInfo{"/srv/cor", "origin", "https://example.invalid/cor.git", sha(), 5};
  n.signer_fp = "SHA256:abc";
  n.built_shas = {{sha(), "d", 1, 2}, {*msg::bench::Sha::parse(std::string(40, 'e')), "d", 1, 2}};
  n.busy = true;
  n.busy_reason = "cor serve is running";
  // This line writes the state as Collecting, with a capital, unlike the lower-case state column
  // of the job table.
  n.running_job = summary("jb-9", JobState::Collecting, std::nullopt);
  n.queued = 2;
  // The fraction becomes a whole percentage, and 0.425 is expected as 42, not 43.
  n.host_free_fraction = Metric::from(0.425);
  n.disk_free_bytes = Metric::from(1.5 * 1024 * 1024 * 1024);
  // Both severities give the same ALERT label, and the lines keep the order of the vector.
  n.alerts = {{fleet::node::AlertKind::ThermalThrottle, fleet::node::Severity::Warning, "gpu at 90 C"},
              {fleet::node::AlertKind::DiskLow, fleet::node::Severity::Critical, "1 GiB left"}};
  EXPECT_EQ(render::node_detail("box", n),
            "box  box (abab-abab-abab-abab)  corvanectl 0.4.0  bench on\n"
            "  gpu      1\u00d7GB10  driver 580.1  cuda ?  clock 2406 MHz  temp 61 \u00b0C  mem 128.0 GiB\n"
            "  thermal  chassis 56 \u00b0C  throttle ACTIVE  clock max 3003 MHz  mem 16.0 GiB\n"
            "  class    dgx-spark\n"
            "  repo     /srv/cor  origin=https://example.invalid/cor.git  head 0123456789\n"
            "  signer   SHA256:abc\n"
            "  built    0123456789 eeeeeeeeee\n"
            "  queue    BUSY (cor serve is running)  2 queued of 8  max run 3600 s\n"
            "  running  jb-9 decode-floor @ 0123456789 (Collecting)\n"
            "  host     mem free 42 %  disk free 1.5 GiB\n"
            "  ALERT    ThermalThrottle: gpu at 90 C\n"
            "  ALERT    DiskLow: 1 GiB left\n");
}

// Every text a node reports about itself is shown as plain text of one line, whichever field
// it came in: an escape or a line break in it comes out neutralised, the view keeps its lines.
TEST(BenchRender, EveryTextOfTheNodeViewIsSanitised) {
  // Without its two sequences and its line break this text is exactly "abcd", the plain value the
  // loop below compares with. Changing one means changing the other.
  const std::string hostile = "ab\x1b]0;owned\x07" "c\x1b[2J\r\nd";  // split: "\x07c" would be one escape
  // Pairs a field's label with a setter, so that one loop can put the same text into fields at
  // different depths of the node.
  struct Row {
    std::string field;
    std::function<void(BenchNodeInfo&, const std::string&)> set;
  };
  // The setters reach through gpu, corvane_repo and the first alert without checking, so the base
  // node below has to have all three filled in.
  const std::vector<Row> rows = {
      {"agent version", [](BenchNodeInfo& n, const std::string& t) { n.agent_version = t; }},
      {"disabled reason",
       [](BenchNodeInfo& n, const std::string& t) {
         // The reason is shown only while bench is off. Left on, both renderings would match
         // without the text ever being printed.
         n.bench_enabled = false;
         n.disabled_reason = t;
       }},
      {"gpu name", [](BenchNodeInfo& n, const std::string& t) { n.gpu->name = t; }},
      {"gpu driver", [](BenchNodeInfo& n, const std::string& t) { n.gpu->driver_version = t; }},
      {"cuda version", [](BenchNodeInfo& n, const std::string& t) { n.gpu->cuda_version = t; }},
      {"box class", [](BenchNodeInfo& n, const std::string& t) { n.hardware_class = t; }},
      {"repo path", [](BenchNodeInfo& n, const std::string& t) { n.corvane_repo->path = t; }},
      {"remote name", [](BenchNodeInfo& n, const std::string& t) { n.corvane_repo->remote_name = t; }},
      {"remote url", [](BenchNodeInfo& n, const std::string& t) { n.corvane_repo->remote_url = t; }},
      {"signer", [](BenchNodeInfo& n, const std::string& t) { n.signer_fp = t; }},
      {"busy reason", [](BenchNodeInfo& n, const std::string& t) { n.busy_reason = t; }},
      {"alert detail", [](BenchNodeInfo& n, const std::string& t) { n.alerts.front().detail = t; }},
  };
  BenchNodeInfo base = bare_node();
  base.bench_enabled = true;
  base.gpu = msg::bench_node::GpuInfo{"GB10", 1, "580.1", "13.0", Metric::from(2405.6), 2000, Metric::from(61.4),
                                     Metric::from(1.0), Metric::from(0.1), true};
  base.hardware_class = "dgx-spark";
  base.corvane_repo = msg::bench_node::RepoInfo{"/srv/cor", "origin", "https://example.invalid/cor.git", sha(), 5};
  base.signer_fp = "SHA256:abc";
  base.busy = true;
  base.busy_reason = "serving";
  base.alerts = {{fleet::node::AlertKind::DiskLow, fleet::node::Severity::Warning, "1 GiB left"}};
  for (const Row& row : rows) {
    // Adds the field's label to a failure message, since the checks in the loop are the same for
    // each row.
    SCOPED_TRACE(row.field);
    // Both nodes are fresh copies of the base, so a text set by one row cannot leak into the next.
    BenchNodeInfo shown = base;
    row.set(shown, hostile);
    BenchNodeInfo plain = base;
    row.set(plain, "abcd");
    const std::string text = render::node_detail("box", shown);
    // Equality with the plain rendering shows that the text was reduced to "abcd" and that the
    // rest of the view did not move.
    EXPECT_EQ(text, render::node_detail("box", plain));
    // The newline is not searched for, because the view has its own; an extra one would already
    // break the equality above.
    EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << text;
  }
  // The name is cleaned of its controls as it is read; what is left is shown on its line too.
  BenchNodeInfo named = base;
  // The name passes through its own type first, so the exact remaining text is not assumed here.
  // The checks are for leftover control characters and for a line count equal to that of the base
  // node.
  named.name = fleet::DisplayName(hostile);
  const std::string text = render::node_detail("box", named);
  EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << text;
  const std::string unnamed = render::node_detail("box", base);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(unnamed.begin(), unnamed.end(), '\n')) << text;
}

TEST(BenchRender, ThermalLineWithNothingRead) {
  BenchNodeInfo n = bare_node();
  n.bench_enabled = false;
  n.disabled_reason = "no bench.yaml";
  // A thermal part that is present but empty keeps its line, with n/a for each value, whereas a
  // node without the part has no such line.
  n.thermal = msg::bench_node::HostThermal{};
  // An empty remote address leaves "origin=" with nothing after it, and a missing head is shown as
  // a question mark.
  n.corvane_repo = msg::bench_node::RepoInfo{"/srv/cor", "origin", "", std::nullopt, std::nullopt};
  std::string text = render::node_detail("box", n);
  // Searching for single lines leaves the rest of the view free to change; the closing newline in
  // each pattern still pins the end of the line.
  EXPECT_NE(text.find("bench OFF \u2014 no bench.yaml\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  thermal  chassis n/a  throttle n/a  clock max n/a  mem n/a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  repo     /srv/cor  origin=  head ?\n"), std::string::npos) << text;
}

}  // namespace
