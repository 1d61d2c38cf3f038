/*
 * Turns job events, job lists and node descriptions into text for a terminal. An event goes
 * through event_lines, which drops heartbeats, lays out log lines with a stream prefix and gives
 * other kinds a stamped sentence from kind_text. Text that came from a node is sanitised either
 * value by value with shown or, for events, once per finished line. A new field holding remote
 * text needs one of the two.
 */
#include "cli/commands/bench/render.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/floats.hpp"
#include "base/overload.hpp"
#include "core/logs.hpp"
#include "protocol/json/debug.hpp"
#include "protocol/json/fleet.hpp"

namespace commands::bench::render {

namespace {

using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;
using msg::bench_event::Outcome;
using fleet::node::Metric;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A text the node sent, as one line: sanitised field by field before the layout is built,
// so that a line break of the node's cannot start a line of its own.
std::string shown(std::string_view text) { return logs::sanitize(text); }

// Plain division of the millisecond count, with no time zone applied. The hour wraps at 24:
// 90,000,000 ms is 25 hours and shows as 01:00:00, and 3,661,000 ms shows as 01:01:01.
std::string time_of_day(std::uint64_t at_ms) {
  return fmt::format("{:02}:{:02}:{:02}", (at_ms / 3'600'000) % 24, (at_ms / 60'000) % 60, (at_ms / 1'000) % 60);
}

// A reading in `form`, "n/a" when the node cannot measure it.
template <class F>
std::string metric(const Metric& m, F&& form) {
  // Any alternative of the variant other than a reading ends as n/a, so form is called with a real
  // value and needs no check of its own.
  if (const auto* r = std::get_if<Metric::Reading>(&m.value)) return form(r->value);
  return "n/a";
}

std::string whole(double v, std::string_view unit) { return fmt::format("{} {}", base::floats::fixed(v, 0), unit); }
// Divides by 1024 three times over and keeps one decimal: 1,610,612,736 bytes gives 1.5 GiB.
std::string gib(double bytes) { return fmt::format("{} GiB", base::floats::fixed(bytes / kGiB, 1)); }

// Gives the sentence of one event without stamp or sequence number. Node text goes in raw here, so
// the result must pass through the sanitising step of event_lines before it is printed.
std::string kind_text(const EventKind& k) {
  using K = EventKind;
  // std::visit needs a handler for each alternative, so a new event kind without a lambda here
  // fails to compile instead of printing nothing. The lambdas must also agree on std::string as
  // their return type.
  return std::visit(
      base::Overload{
          [](const K::Queued& q) { return fmt::format("queued at position {}", q.position); },
          [](const K::Preparing& p) {
            return fmt::format("preparing {}{}", p.sha.short_form(), p.fetched ? " (fetched)" : "");
          },
          [](const K::Build& b) {
            return b.cached ? fmt::format("build: cached ({})", b.reason) : fmt::format("build: {}", b.reason);
          },
          [](const K::Built& b) {
            return fmt::format("built {} in {}s{}", b.binary_sha256.substr(0, 12), b.secs, b.cached ? " (cache hit)" : "");
          },
          [](const K::Running& r) { return fmt::format("running pid {}: {}", r.pid, fmt::join(r.argv, " ")); },
          [](const K::Progress& p) {
            // A progress event without detail shows the phase alone, which avoids two trailing
            // spaces.
            return p.detail.empty() ? p.phase : fmt::format("{}  {}", p.phase, p.detail);
          },
          [](const K::LogTruncated& t) {
            return fmt::format("\u2026 {} bytes of log not forwarded", t.dropped_bytes);
          },
          [](const K::VerdictLine& v) { return msg::bench_event::to_string(v.verdict); },
          [](const K::Artifact& a) {
            return fmt::format("artifact {} ({} bytes)", a.meta.relative_path, a.meta.bytes);
          },
          [](const K::Done& d) { return fmt::format("done \u2014 {}", outcome_text(d.outcome)); },
          // Neither reaches here: event_lines answers both before asking for a text.
          [](const K::Log&) { return std::string(); },
          [](const K::Heartbeat&) { return std::string(); },
      },
      k.v);
}

// The line is printed even without a GPU, so its absence is stated. A value that cannot be
// measured turns into n/a in its own column and leaves the others in place, while an empty CUDA
// version shows as a question mark.
std::string gpu_line(const std::optional<msg::bench_node::GpuInfo>& gpu) {
  if (!gpu) return "  gpu      none reported\n";
  return fmt::format("  gpu      {}\u00d7{}  driver {}  cuda {}  clock {}  temp {}  mem {}\n", gpu->count,
                     shown(gpu->name), shown(gpu->driver_version),
                     gpu->cuda_version.empty() ? "?" : shown(gpu->cuda_version),
                     metric(gpu->sm_clock_mhz, [](double v) { return whole(v, "MHz"); }),
                     metric(gpu->temperature_c, [](double v) { return whole(v, "\u00b0C"); }),
                     metric(gpu->memory_total_bytes, gib));
}

std::string thermal_line(const msg::bench_node::HostThermal& t) {
  std::optional<double> hottest;
  for (double c : t.chassis_temps_c) {
    // Comparisons with NaN are false, so a NaN taken as the first value would never be replaced.
    // Skipping it makes NaN, 41, 55 give 55; an empty list or one of NaN alone leaves hottest
    // unset and prints n/a.
    if (std::isnan(c)) continue;
    if (!hottest || c > *hottest) hottest = c;
  }
  std::string chassis = hottest ? whole(*hottest, "\u00b0C") : "n/a";
  // Three states: not reported is n/a, true is ACTIVE and false is none. The presence test has to
  // come first, because the value is dereferenced after it.
  std::string throttle = !t.throttle_thermal ? "n/a" : *t.throttle_thermal ? "ACTIVE" : "none";
  std::string clock = t.sm_clock_max_mhz ? whole(*t.sm_clock_max_mhz, "MHz") : "n/a";
  // The count is in units of 1024 bytes, so it is scaled to bytes before gib divides it:
  // 16,777,216 becomes 16.0 GiB.
  std::string mem = t.mem_total_kb ? gib(static_cast<double>(*t.mem_total_kb) * 1024.0) : "n/a";
  return fmt::format("  thermal  chassis {}  throttle {}  clock max {}  mem {}\n", chassis, throttle, clock, mem);
}

}  // namespace

std::string outcome_text(const Outcome& o) { return msg::bench_event::to_string(o); }

// Inserts the time and text exactly as passed; the parameter time_of_day hides the function of
// that name inside this body. Sanitising is left to the caller.
std::vector<std::string> stamped(const BenchEvent& e, std::string_view time_of_day, std::string_view text) {
  return {fmt::format("[{} #{}] {}", time_of_day, e.seq, text)};
}

std::vector<std::string> log_lines(msg::bench_event::LogStream stream, const std::vector<std::string>& lines) {
  // Anything that is not the build stream is labelled run.
  std::string_view name = stream == msg::bench_event::LogStream::Build ? "build" : "run";
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(fmt::format("  {}| {}", name, line));
  return out;
}

std::vector<std::string> event_lines(const BenchEvent& e) {
  // Heartbeats leave before the layout starts; otherwise kind_text would give an empty text and a
  // bare stamp would be printed.
  if (std::holds_alternative<EventKind::Heartbeat>(e.kind.v)) return {};
  // Every text of an event came from the node, and reaches the terminal as remote text does
  // (each line is one line of the layout: its own line breaks go).
  std::vector<std::string> lines;
  if (const auto* log = std::get_if<EventKind::Log>(&e.kind.v))
    lines = log_lines(log->stream, log->lines);
  else
    lines = stamped(e, time_of_day(e.at_ms), kind_text(e.kind));
  // Runs after the layout so that one pass covers the log lines as well as the text from
  // kind_text. The number of elements stays the same, so each one is still a single terminal line.
  for (std::string& line : lines) line = logs::sanitize(line);
  return lines;
}

// The column widths are minimums, not limits: a gate longer than 26 characters is printed whole
// and pushes the rest of its row to the right. The outcome comes last without a width, and stays
// empty while the job has none.
std::string job_table(const std::vector<msg::bench::JobSummary>& jobs) {
  if (jobs.empty()) return "no jobs\n";
  std::string out = fmt::format("{:<22}  {:<10}  {:<26}  {:<10}  {:>5}  OUTCOME\n", "JOB", "STATE", "GATE", "SHA", "SEQ");
  for (const msg::bench::JobSummary& j : jobs) {
    fmt::format_to(std::back_inserter(out), "{:<22}  {:<10}  {:<26}  {:<10}  {:>5}  {}\n", j.job.str(),
                   msg::bench::json_name(j.state), j.gate.str(), j.sha.short_form(), j.seq_high,
                   j.outcome ? shown(outcome_text(*j.outcome)) : std::string());
  }
  return out;
}

std::vector<std::string> short_shas(const std::vector<msg::bench_node::BuiltSha>& built) {
  std::vector<std::string> out;
  out.reserve(built.size());
  for (const msg::bench_node::BuiltSha& b : built) out.push_back(b.sha.short_form());
  return out;
}

// Builds the block from top to bottom. The heading and the gpu, built, queue and host lines are
// printed for any node; thermal, class, repo, signer and running appear when the node reported
// them, and alerts add one line each at the end.
std::string node_detail(std::string_view node_text, const msg::bench_node::BenchNodeInfo& info) {
  std::string bench = info.bench_enabled
                          ? std::string("on")
                          : fmt::format("OFF \u2014 {}", shown(info.disabled_reason.value_or("no reason given")));
  std::string out = fmt::format("{}  {} ({})  corvanectl {}  bench {}\n", shown(node_text), shown(info.name.str()),
                                info.node.short_form(), shown(info.agent_version), bench);
  out += gpu_line(info.gpu);
  if (info.thermal) out += thermal_line(*info.thermal);
  if (info.hardware_class) fmt::format_to(std::back_inserter(out), "  class    {}\n", shown(*info.hardware_class));
  if (const auto& repo = info.corvane_repo) {
    // A repository can be reported without a head commit, so the line is kept and the head shows
    // as a question mark.
    fmt::format_to(std::back_inserter(out), "  repo     {}  {}={}  head {}\n", shown(repo->path),
                   shown(repo->remote_name), shown(repo->remote_url),
                   repo->head_sha ? repo->head_sha->short_form() : std::string("?"));
  }
  if (info.signer_fp) fmt::format_to(std::back_inserter(out), "  signer   {}\n", shown(*info.signer_fp));
  std::vector<std::string> built = short_shas(info.built_shas);
  // The empty list is handled apart, since joining nothing would leave the label with no text
  // after it.
  fmt::format_to(std::back_inserter(out), "  built    {}\n",
                 built.empty() ? std::string("nothing cached") : fmt::format("{}", fmt::join(built, " ")));
  fmt::format_to(std::back_inserter(out), "  queue    {}{}  {} queued of {}  max run {} s\n",
                 info.busy ? "BUSY" : "idle",
                 info.busy_reason ? fmt::format(" ({})", shown(*info.busy_reason)) : std::string(),
                 info.queued, info.queue_depth, info.max_run_s);
  if (const auto& job = info.running_job) {
    fmt::format_to(std::back_inserter(out), "  running  {} {} @ {} ({})\n", job->job.str(), job->gate.str(),
                   job->sha.short_form(), msg::bench::display_name(job->state));
  }
  fmt::format_to(std::back_inserter(out), "  host     mem free {}  disk free {}\n",
                 metric(info.host_free_fraction, [](double v) { return whole(v * 100.0, "%"); }),
                 metric(info.disk_free_bytes, gib));
  for (const fleet::node::NodeAlert& a : info.alerts)
    fmt::format_to(std::back_inserter(out), "  ALERT    {}: {}\n", json::debug_string(a.kind), shown(a.detail));
  return out;
}

}  // namespace commands::bench::render
