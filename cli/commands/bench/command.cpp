/*
 * Carries out the `bench` subcommands and turns their outcome into the program's status. The
 * handlers here check what was typed before they open a session, so a malformed node or job id
 * costs no connection. They then send their request and print the reply as JSON or as text for
 * people. `run_bench` picks the handler, and failures travel up as `BenchError` values until `run`
 * notes the output form and converts them. Only `nodes` talks to several machines, and it carries
 * on past the failure of one.
 */
#include "cli/commands/bench/command.hpp"

#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/bench/fetch.hpp"
#include "cli/commands/bench/lines.hpp"
#include "cli/commands/bench/render.hpp"
#include "cli/commands/bench/submit.hpp"
#include "core/logs.hpp"

namespace commands::bench {

namespace {

using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench::JobId;

// Turns the parser's complaint into a usage error that repeats the text as typed, so a bad id
// reads like any other bad argument.
base::Result<JobId, BenchError> parse_job(const std::string& text) {
  auto job = JobId::parse(text);
  if (!job) {
    return base::fail(
        BenchError::create(BenchExit::Usage, "bad_args", fmt::format("job id {}: {}", text, job.error())));
  }
  return std::move(*job);
}

// One request to a node named on the command line, answered with the reply kind `Want`.
template <class Want>
base::Result<std::pair<session::Answer, Want>, BenchError> ask(session::BenchSession& s,
                                                               const address::NodeAddr& node, BenchReq req) {
  // Resolved for each request, so a name without an address fails here, before anything is sent.
  std::vector<address::Endpoint> addrs = BASE_TRY(address::resolve(node));
  session::Answer answer = BASE_TRY(s.request(node.text, addrs, req));
  auto* want = std::get_if<Want>(&answer.rep.v);
  // Any other reply kind, a refusal by the node included, becomes an error that `from_reply`
  // builds from that reply.
  if (!want) return base::fail(BenchError::from_reply(node.text, answer.rep));
  // `want` points into `answer`, so the payload has to be moved out before `answer` itself is
  // moved. Callers read the payload from the second member; the reply in the first holds only what
  // the move left behind.
  Want got = std::move(*want);
  return std::pair<session::Answer, Want>(std::move(answer), std::move(got));
}

// All names are parsed and compared before the session opens, so one bad or repeated name stops
// the command before any node is asked.
base::Result<void, BenchError> nodes(const commands::Context& c, const args::bench::NodesArgs& a) {
  std::vector<address::NodeAddr> parsed;
  for (const std::string& text : a.nodes) {
    address::NodeAddr node = BASE_TRY(address::parse_node(text));
    for (const address::NodeAddr& seen : parsed) {
      // The default port is already filled in, so "box" and "box:34334" count as the same node.
      // Hosts are compared as written: "Box" and "box" are two nodes, and so are a name and its
      // address.
      if (seen.host == node.host && seen.port == node.port) {
        return base::fail(
            BenchError::create(BenchExit::Usage, "bad_args", fmt::format("{} is listed twice", node.text)));
      }
    }
    parsed.push_back(std::move(node));
  }
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));

  // One node's failure does not stop the others; the first one decides the exit status.
  std::vector<NodeEntry> entries;
  std::optional<BenchError> first_failure;
  for (const address::NodeAddr& node : parsed) {
    auto got = ask<BenchRep::NodeInfo>(s, node, BenchReq{BenchReq::NodeInfo{}});
    // `ok` starts from whether a reply of the right kind came; the branches below then set either
    // `info` or `error`, which the text output relies on.
    NodeEntry entry{node.text, got.ok(), nullptr, std::nullopt};
    if (got && got->second.info) {
      entry.info = std::shared_ptr<const msg::bench_node::BenchNodeInfo>(std::move(got->second.info));
    } else if (got) {
      // A reply without its description cannot be shown: it is as good as a wrong reply.
      BenchError e = BenchError::from_reply(node.text, got->first.rep);
      // The reply had the right kind, so `ok` was set to true above and has to be taken back.
      entry.ok = false;
      // Stored in the entry before `e` may be moved into `first_failure`.
      entry.error = e.obj;
      if (!first_failure) first_failure = std::move(e);
    } else {
      // The entry takes its share of the error first, because the next line may move the error
      // away.
      entry.error = got.error().obj;
      if (!first_failure) first_failure = std::move(got).error();
    }
    entries.push_back(std::move(entry));
  }

  if (a.output.json) {
    // Failed nodes are printed too, in the order of the command line. If the printing itself
    // fails, that error is returned instead of a node's.
    BASE_TRY(print_json_line(c.host, entries));
  } else {
    std::string text;
    for (const NodeEntry& e : entries) {
      if (e.info) {
        text += render::node_detail(e.node, *e.info);
      } else {
        // An entry without `info` has an `error`, so the dereference holds. The message may come
        // from the other machine, so it is sanitized before it reaches the terminal.
        text += fmt::format("{}  ERROR {}: {}\n", e.node, e.error->code, logs::sanitize(e.error->message));
      }
    }
    c.host.out(text);
  }
  if (first_failure) {
    // Marks the failure as already shown, since the output above contains it; it is still
    // returned, to set the exit status.
    first_failure->reported = true;
    return base::fail(std::move(*first_failure));
  }
  return {};
}

base::Result<void, BenchError> submit_cmd(const commands::Context& c, const args::bench::SubmitArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  Submitted sub = BASE_TRY(submit(s, node, a.spec));
  if (a.output.json) {
    // The result of the write is the result of the command, so a line that could not be written
    // ends it with an error even though the job was submitted.
    return print_line(c.host, to_line(SubmitLine{sub.node, sub.node_id, sub.job, sub.job_key.str(), sub.existing,
                                                 sub.state, sub.position}));
  }
  // "(existing)" tells the person that the node answered with a job it already had.
  c.host.out(fmt::format("{} {}{} on {} ({}) \u2014 {}, position {}\n", sub.job, sub.job_key,
                         sub.existing ? " (existing)" : "", sub.node, sub.node_id, msg::bench::display_name(sub.state),
                         sub.position));
  return {};
}

base::Result<void, BenchError> status(const commands::Context& c, const args::bench::StatusArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  // Stays empty when no id was typed, and the request then goes out without one.
  std::optional<JobId> job;
  if (a.job) job = BASE_TRY(parse_job(*a.job));
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  auto [answer, st] = BASE_TRY(ask<BenchRep::Status>(s, node, BenchReq{BenchReq::Status{job}}));
  if (a.output.json) return print_json_line(c.host, st.jobs);
  c.host.out(render::job_table(st.jobs));
  return {};
}

// Prints the state the node reports in its reply rather than assuming that the job has stopped.
base::Result<void, BenchError> cancel(const commands::Context& c, const args::bench::JobArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  JobId job = BASE_TRY(parse_job(a.job));
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  auto [answer, done] = BASE_TRY(ask<BenchRep::Cancelled>(s, node, BenchReq{BenchReq::Cancel{job}}));
  if (a.output.json) {
    return print_line(c.host, to_line(CancelledLine{node.text, answer.node.to_string(), done.job, done.state}));
  }
  c.host.out(fmt::format("{} on {}: {}\n", done.job, node.text, msg::bench::display_name(done.state)));
  return {};
}

base::Result<void, BenchError> artifacts(const commands::Context& c, const args::bench::JobArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  JobId job = BASE_TRY(parse_job(a.job));
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  // Resolved here and handed over with the typed name, because `list_artifacts` takes a `Node`
  // that already has its addresses.
  std::vector<address::Endpoint> addrs = BASE_TRY(address::resolve(node));
  Listed listed = BASE_TRY(list_artifacts(s, Node{node.text, std::move(addrs)}, job));
  if (a.output.json) return print_json_line(c.host, listed.items);
  std::string text;
  for (const msg::bench_event::ArtifactMeta& m : listed.items) {
    // The widths are minimums, so a longer kind or size shifts the row instead of being cut. Only
    // the first 12 characters of the hash are shown, or all of a shorter one; the hash and the
    // path come from the node and are sanitized.
    fmt::format_to(std::back_inserter(text), "{:<10}  {:>10}  {}  {}\n", msg::bench_event::listing_name(m.kind),
                   m.bytes, logs::sanitize(m.sha256.substr(0, 12)), logs::sanitize(m.relative_path));
  }
  c.host.out(text);
  return {};
}

base::Result<void, BenchError> fetch(const commands::Context& c, const args::bench::FetchArgs& a) {
  address::NodeAddr node = BASE_TRY(address::parse_node(a.node_arg.node));
  JobId job = BASE_TRY(parse_job(a.job));
  session::BenchSession s = BASE_TRY(session::BenchSession::open(c));
  std::vector<address::Endpoint> addrs = BASE_TRY(address::resolve(node));
  // The listing is built only after the whole fetch has succeeded; on an error the command returns
  // here and prints no file names.
  std::vector<FetchedFile> files = BASE_TRY(fetch_artifacts(s, Node{node.text, std::move(addrs)}, job, a.out_dir));
  if (a.output.json) return print_json_line(c.host, files);
  std::string text;
  for (const FetchedFile& f : files) fmt::format_to(std::back_inserter(text), "{}  {} bytes\n", f.path, f.bytes);
  c.host.out(text);
  return {};
}

// Compiles only while each subcommand has `args.output.json`, so a new one must carry the same
// output options.
bool json_of(const args::bench::BenchCommand& command) {
  return std::visit([](const auto& sub) { return sub.args.output.json; }, command.value);
}

}  // namespace

base::Result<void, BenchError> run_bench(const commands::Context& c, const args::bench::BenchCommand& command) {
  using B = args::bench::BenchCommand;
  // `std::visit` needs a handler for each alternative, so a subcommand added to `BenchCommand`
  // without a line here does not compile.
  return std::visit(base::Overload{
                        [&](const B::Nodes& n) { return nodes(c, n.args); },
                        [&](const B::Submit& n) { return submit_cmd(c, n.args); },
                        [&](const B::Attach& n) { return attach(c, n.args); },
                        [&](const B::Status& n) { return status(c, n.args); },
                        [&](const B::Cancel& n) { return cancel(c, n.args); },
                        [&](const B::Artifacts& n) { return artifacts(c, n.args); },
                        [&](const B::Fetch& n) { return fetch(c, n.args); },
                        [&](const B::Run& n) { return run_job(c, n.args); },
                    },
                    command.value);
}

base::Status run(const commands::Context& c, const args::bench::BenchCommand& command) {
  // A reader that goes away must end the command with the status its output form gives
  // (7 while events stream, "io" for a result line), not kill it before it can say so.
  std::signal(SIGPIPE, SIG_IGN);
  auto done = run_bench(c, command);
  if (done) return {};
  BenchError e = std::move(done).error();
  // Set here for whichever subcommand failed, before `to_error` consumes the error, so that the
  // conversion knows which output form was asked for.
  e.json = json_of(command);
  return base::fail(to_error(std::move(e)));
}

}  // namespace commands::bench
