/*
 * Declares the `bench` subcommands on the command tree and turns a finished parse back into typed
 * records. Registration and reading meet only through string ids: what register_args declares
 * under an id, from_matches asks for under the same id, and a mismatch shows up as a ReadError or
 * an unset value at run time. Shared groups such as NodeArg and OutputArgs are registered and read
 * by their own functions, so a record lists its groups in the same order twice. BenchCommand picks
 * the record by subcommand name.
 */
#include "cli/args/bench/command.hpp"

#include <fmt/format.h>

namespace args::bench {

namespace {

// Shared by fetch and run, so that both demand a directory under the same rules; the id becomes
// `--out-dir` on the command line.
void out_dir_option(Command& c, const std::string& help) {
  Arg out = option("out_dir", Kind::Path, help);
  out.value_name = "DIR";
  out.required = true;
  // Makes the parser's value check refuse `--out-dir=`, so read_out_dir does not meet an empty
  // path.
  out.non_empty = true;
  c.arg(out);
}

base::Result<std::filesystem::path, ReadError> read_out_dir(const Matches& m) {
  return std::filesystem::path(BASE_TRY(m.text("out_dir")));
}

}  // namespace

void NodesArgs::register_args(Command& c) {
  c.group("NodesArgs");
  Arg nodes = positional("nodes", "Node addresses, comma-separated or repeated");
  nodes.value_name = "ADDR";
  nodes.list = true;
  c.arg(nodes);
  OutputArgs::register_args(c);
}

base::Result<NodesArgs, ReadError> NodesArgs::from_matches(const Matches& m) {
  NodesArgs a;
  // Splits at commas by hand and keeps empty pieces: the words "a,b" and "c," give "a", "b", "c"
  // and "".
  for (const std::string& word : m.list("nodes")) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = word.find(',', start);
      a.nodes.push_back(word.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      // May equal word.size() after a trailing comma; find then gives npos and substr gives the
      // empty last piece.
      start = comma + 1;
    }
  }
  // Holds only when no word was given, since each word adds at least one piece; a lone "," passes
  // with two empty nodes.
  if (a.nodes.empty()) return base::fail(ReadError::missing_argument("nodes"));
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

void SubmitArgs::register_args(Command& c) {
  c.group("SubmitArgs");
  NodeArg::register_args(c);
  JobSpecArgs::register_args(c);
  OutputArgs::register_args(c);
}

base::Result<SubmitArgs, ReadError> SubmitArgs::from_matches(const Matches& m) {
  SubmitArgs a;
  a.node_arg = BASE_TRY(NodeArg::from_matches(m));
  a.spec = BASE_TRY(JobSpecArgs::from_matches(m));
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

void AttachArgs::register_args(Command& c) {
  // The same 1 as the initial value of AttachArgs::from_seq; change both together. The text serves
  // as the default that m.u64 parses when the option is absent, and help prints it.
  static const std::string from_seq_text = fmt::format("{}", std::uint64_t{1});
  c.group("AttachArgs");
  NodeArg::register_args(c);
  // Must follow NodeArg, because positional words are handed out in the order of declaration:
  // `attach ADDR JOB`.
  job_positional(c, "The job id from `submit`");
  Arg from = option("from_seq", Kind::U64, "First seq to receive; 1 replays the job from its start");
  from.value_name = "SEQ";
  from.default_text = from_seq_text;
  c.arg(from);
  ReconnectArgs::register_args(c);
  OutputArgs::register_args(c);
}

base::Result<AttachArgs, ReadError> AttachArgs::from_matches(const Matches& m) {
  AttachArgs a;
  a.node_arg = BASE_TRY(NodeArg::from_matches(m));
  a.job = BASE_TRY(m.text("job"));
  a.from_seq = BASE_TRY(m.u64("from_seq"));
  a.reconnect = BASE_TRY(ReconnectArgs::from_matches(m));
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

void StatusArgs::register_args(Command& c) {
  c.group("StatusArgs");
  NodeArg::register_args(c);
  Arg job = option("job", Kind::Text, "One job rather than the list");
  job.value_name = "JOB";
  c.arg(job);
  OutputArgs::register_args(c);
}

base::Result<StatusArgs, ReadError> StatusArgs::from_matches(const Matches& m) {
  StatusArgs a;
  a.node_arg = BASE_TRY(NodeArg::from_matches(m));
  // Absent gives nullopt, while `--job=` gives an empty string that counts as present.
  a.job = m.optional_text("job");
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

void FetchArgs::register_args(Command& c) {
  c.group("FetchArgs");
  NodeArg::register_args(c);
  // With an empty help text the help page prints the argument's form alone on its row.
  job_positional(c, "");
  out_dir_option(c, "Directory to write into; each artifact lands at its repo-relative path");
  OutputArgs::register_args(c);
}

base::Result<FetchArgs, ReadError> FetchArgs::from_matches(const Matches& m) {
  FetchArgs a;
  a.node_arg = BASE_TRY(NodeArg::from_matches(m));
  a.job = BASE_TRY(m.text("job"));
  a.out_dir = BASE_TRY(read_out_dir(m));
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

void RunArgs::register_args(Command& c) {
  c.group("RunArgs");
  NodeArg::register_args(c);
  JobSpecArgs::register_args(c);
  out_dir_option(c, "Directory to write the artifacts into once the job is done");
  ReconnectArgs::register_args(c);
  OutputArgs::register_args(c);
}

base::Result<RunArgs, ReadError> RunArgs::from_matches(const Matches& m) {
  RunArgs a;
  a.node_arg = BASE_TRY(NodeArg::from_matches(m));
  a.spec = BASE_TRY(JobSpecArgs::from_matches(m));
  a.out_dir = BASE_TRY(read_out_dir(m));
  a.reconnect = BASE_TRY(ReconnectArgs::from_matches(m));
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

// The names given here must match the comparisons in from_matches, and their order is the order of
// the help list. In a pruned tree subcommand() may return a Command attached to nothing; the
// register_args calls on it then do nothing, so no check is needed here.
void BenchCommand::register_subcommands(Command& bench) {
  Command nodes = bench.subcommand("nodes", "What each node can run: hardware, repo, signer, queue, built commits");
  NodesArgs::register_args(nodes);
  Command submit = bench.subcommand("submit", "Submit a gate at a commit; prints the job id. Idempotent by key");
  SubmitArgs::register_args(submit);
  Command attach =
      bench.subcommand("attach", "Follow a job's events, re-attaching from the last seq on a dropped link");
  AttachArgs::register_args(attach);
  Command status = bench.subcommand("status", "The node's jobs, or one job");
  StatusArgs::register_args(status);
  Command cancel = bench.subcommand("cancel", "Stop a job. Idempotent");
  JobArgs::register_args(cancel);
  Command artifacts = bench.subcommand("artifacts", "What a job wrote");
  JobArgs::register_args(artifacts);
  Command fetch = bench.subcommand("fetch", "Download a job's artifacts, verified, into a directory");
  FetchArgs::register_args(fetch);
  Command run = bench.subcommand("run", "Submit, follow and fetch in one command");
  RunArgs::register_args(run);
}

base::Result<BenchCommand, ReadError> BenchCommand::from_matches(const Matches& m) {
  // `sm` is the view at the subcommand's own level; reading `m` instead would look up ids on
  // `bench` itself.
  const auto [name, sm] = BASE_TRY(m.required_subcommand());
  if (name == "nodes") return BenchCommand{Nodes{BASE_TRY(NodesArgs::from_matches(sm))}};
  if (name == "submit") return BenchCommand{Submit{BASE_TRY(SubmitArgs::from_matches(sm))}};
  if (name == "attach") return BenchCommand{Attach{BASE_TRY(AttachArgs::from_matches(sm))}};
  if (name == "status") return BenchCommand{Status{BASE_TRY(StatusArgs::from_matches(sm))}};
  // Cancel and artifacts read the same JobArgs; the wrapper type alone records which of them was
  // chosen.
  if (name == "cancel") return BenchCommand{Cancel{BASE_TRY(JobArgs::from_matches(sm))}};
  if (name == "artifacts") return BenchCommand{Artifacts{BASE_TRY(JobArgs::from_matches(sm))}};
  if (name == "fetch") return BenchCommand{Fetch{BASE_TRY(FetchArgs::from_matches(sm))}};
  if (name == "run") return BenchCommand{Run{BASE_TRY(RunArgs::from_matches(sm))}};
  // Reached when a subcommand is registered above without a branch here. `help` does not get this
  // far, as parse() answers it itself.
  return base::fail(ReadError::invalid_subcommand(name));
}

}  // namespace args::bench
