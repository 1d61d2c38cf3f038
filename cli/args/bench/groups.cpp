/*
 * Implements the argument groups that the `bench` subcommands share. A group's register_args adds
 * its members to the Command it is handed, and its from_matches reads them from the Matches of
 * that same command, so a subcommand must register a group before it can read it. JobArgs shows
 * the nesting: it calls the node and output groups around its own job id, and an error from any of
 * them ends the read.
 */
#include "cli/args/bench/groups.hpp"

#include <fmt/format.h>

namespace args::bench {

// Register this group before other positionals, as the first declared one takes the first free
// word.
void NodeArg::register_args(Command& c) {
  c.group("NodeArg");
  Arg node = positional("node", "");
  node.value_name = "ADDR";
  c.arg(node);
}

base::Result<NodeArg, ReadError> NodeArg::from_matches(const Matches& m) { return NodeArg{BASE_TRY(m.text("node"))}; }

void OutputArgs::register_args(Command& c) {
  c.group("OutputArgs");
  c.arg(flag("json", "One JSON document on stdout (NDJSON for attach/run); errors too"));
}

base::Result<OutputArgs, ReadError> OutputArgs::from_matches(const Matches& m) {
  return OutputArgs{BASE_TRY(m.flag("json"))};
}

void job_positional(Command& c, const std::string& help) {
  Arg job = positional("job", help);
  job.value_name = "JOB";
  c.arg(job);
}

void JobArgs::register_args(Command& c) {
  c.group("JobArgs");
  NodeArg::register_args(c);
  job_positional(c, "");
  OutputArgs::register_args(c);
}

base::Result<JobArgs, ReadError> JobArgs::from_matches(const Matches& m) {
  JobArgs a;
  a.node_arg = BASE_TRY(NodeArg::from_matches(m));
  a.job = BASE_TRY(m.text("job"));
  a.output = BASE_TRY(OutputArgs::from_matches(m));
  return a;
}

void JobSpecArgs::register_args(Command& c) {
  c.group("JobSpecArgs");
  Arg sha = option("sha", Kind::Text, "The 40-hex commit to build and run");
  sha.required = true;
  c.arg(sha);
  // Text values are checked by the parser for valid UTF-8 only, so the sha and the gate arrive
  // here as typed.
  Arg gate = option("gate", Kind::Text, "The gate's benchmark id, e.g. `decode-floor`");
  gate.value_name = "ID";
  gate.required = true;
  c.arg(gate);
  // The id is "params" but the typed name is `--param`; reading goes by the id. `--param a=1
  // --param b=2` yields "a=1" and "b=2", and each occurrence takes one word, so a following word
  // is not swallowed.
  Arg params = option("params", Kind::Text, "A benchmark parameter, `key=value`; repeatable");
  params.long_name = "param";
  params.value_name = "K=V";
  params.list = true;
  c.arg(params);
  Arg checkpoint = option("checkpoint", Kind::Text, "Serve this checkpoint instead of the gate's default");
  checkpoint.value_name = "NAME";
  c.arg(checkpoint);
  Arg hardware = option("hardware", Kind::Text, "The box class the record must claim; refused if the node is another");
  hardware.value_name = "CLASS";
  c.arg(hardware);
  // Kind::U32 has the parser refuse anything above 4294967295, which keeps optional_u32 below from
  // dropping a value that is too large.
  Arg max_run = option("max_run_s", Kind::U32, "Cap on the run phase, seconds");
  max_run.value_name = "SECS";
  c.arg(max_run);
  Arg note = option("note", Kind::Text, "A note stored with the job");
  note.value_name = "TEXT";
  c.arg(note);
  Arg key = option("job_key", Kind::Text,
                   "Idempotency key: resubmitting it returns the same job. Derived from the sha, gate and params when "
                   "omitted, so a repeat of the same command is a repeat, not a second job");
  key.value_name = "KEY";
  c.arg(key);
}

base::Result<JobSpecArgs, ReadError> JobSpecArgs::from_matches(const Matches& m) {
  JobSpecArgs a;
  a.sha = BASE_TRY(m.text("sha"));
  a.gate = BASE_TRY(m.text("gate"));
  // No `--param` at all gives an empty vector, not an error, unlike the two required texts above.
  a.params = m.list("params");
  a.checkpoint = m.optional_text("checkpoint");
  a.hardware = m.optional_text("hardware");
  a.max_run_s = m.optional_u32("max_run_s");
  a.note = m.optional_text("note");
  a.job_key = m.optional_text("job_key");
  return a;
}

void ReconnectArgs::register_args(Command& c) {
  // Formats the constant instead of repeating it, so the default that is parsed and the "[default:
  // 86400]" shown in help follow kReconnectForSecs.
  static const std::string reconnect_text = fmt::format("{}", kReconnectForSecs);
  c.group("ReconnectArgs");
  Arg r = option("reconnect_for", Kind::U64,
                 "Keep re-attaching after a dropped link for this many seconds; 0 gives up on the first drop. The "
                 "default is a day: longer than any gate, so an unattended follow outlives a network blip but not a "
                 "dead node");
  r.value_name = "SECS";
  r.default_text = reconnect_text;
  c.arg(r);
}

base::Result<ReconnectArgs, ReadError> ReconnectArgs::from_matches(const Matches& m) {
  // Without the option m.u64 parses the default text, so the result is 86400; a typed 0 stays 0.
  return ReconnectArgs{BASE_TRY(m.u64("reconnect_for"))};
}

}  // namespace args::bench
