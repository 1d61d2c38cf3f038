// The subcommands that follow a job to its end: `bench attach` and `bench run`, and the
// printing of each event they receive.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/commands/bench/command.hpp"
#include "cli/commands/bench/fetch.hpp"
#include "cli/commands/bench/lines.hpp"
#include "cli/commands/bench/render.hpp"
#include "cli/commands/bench/submit.hpp"

namespace commands::bench {

void emit_event(io::context::HostContext& host, bool json, const msg::bench_event::BenchEvent& e) {
  if (json) {
    host.out(to_line(e) + "\n");
    // A script reading the events has gone or cannot be written for: no later line, not
    // even the error object, could reach it.
    if (host.out_failure()) {
      std::fflush(stderr);
      std::_Exit(static_cast<int>(BenchExit::StreamLost));
    }
    return;
  }
  std::string text;
  for (const std::string& line : render::event_lines(e)) {
    text += line;
    text += '\n';
  }
  if (!text.empty()) host.out(text);
}

base::Result<void, BenchError> attach(const commands::Context& c, const args::bench::AttachArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  auto job = msg::bench::JobId::parse(a.job);
  if (!job) {
    return base::fail(
        BenchError::create(BenchExit::Usage, "bad_args", fmt::format("job id {}: {}", a.job, job.error())));
  }
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  std::vector<address::Endpoint> addrs = BASE_TRY(address::resolve(node));
  // Finds the address that answers, and surfaces an unknown job or a missing grant before
  // anything is followed; the job list itself is not needed.
  session::Answer answer = BASE_TRY(s.request(node.text, addrs, msg::bench::BenchReq{msg::bench::BenchReq::Status{*job}}));
  const bool json = a.output.json;
  io::context::HostContext& host = c.host;
  msg::bench_event::Outcome outcome =
      BASE_TRY(session::follow(s, node, answer.address, *job, a.from_seq, a.reconnect.reconnect_for,
                               [&host, json](const msg::bench_event::BenchEvent& e) { emit_event(host, json, e); }));
  return judge_outcome(answer.node, outcome);
}

base::Result<void, BenchError> run_job(const commands::Context& c, const args::bench::RunArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  Submitted sub = BASE_TRY(submit(s, node, a.spec));
  // Standard output stays free for the events.
  c.host.err(fmt::format("{} {}{} on {} ({})\n", sub.job, sub.job_key, sub.existing ? " (existing)" : "", sub.node,
                         sub.node_ident.short_form()));

  const bool json = a.output.json;
  io::context::HostContext& host = c.host;
  msg::bench_event::Outcome outcome =
      BASE_TRY(session::follow(s, node, sub.address, sub.job, 1, a.reconnect.reconnect_for,
                               [&host, json](const msg::bench_event::BenchEvent& e) { emit_event(host, json, e); }));
  // Whatever the outcome: a failed job may still have left its run log.
  std::vector<FetchedFile> files = BASE_TRY(fetch_artifacts(s, Node{sub.node, {sub.address}}, sub.job, a.out_dir));

  if (json) {
    BASE_TRY(print_line(c.host, to_line(RunSummary{sub.job, outcome, msg::bench_event::passed(outcome), files})));
  } else {
    std::string text;
    for (const FetchedFile& f : files) fmt::format_to(std::back_inserter(text), "{}  {} bytes\n", f.path, f.bytes);
    c.host.out(text);
  }
  return judge_outcome(sub.node_ident, outcome);
}

}  // namespace commands::bench
