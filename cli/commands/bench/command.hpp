#pragma once
// The `bench` command: each subcommand turns its arguments into requests to a bench node,
// sends them through one bench session, and prints what comes back, as text or as JSON
// lines. Failures come back as a `BenchError` carrying the exit status.

#include "base/result.hpp"
#include "cli/args/bench/command.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/bench/session.hpp"
#include "cli/commands/context.hpp"
#include "protocol/msg/bench_event.hpp"

namespace commands::bench {

// Runs the chosen subcommand; a failure is the general error carrying its `BenchError`,
// marked for JSON output when --json was given.
base::Status run(const commands::Context& c, const args::bench::BenchCommand& command);

// The same, with the `BenchError` itself.
base::Result<void, BenchError> run_bench(const commands::Context& c, const args::bench::BenchCommand& command);

// Prints one followed event: a JSON line, or its text lines. A JSON line that cannot be
// written ends the process at once with exit status 7: nothing else could be read by the
// script that follows it.
void emit_event(io::context::HostContext& host, bool json, const msg::bench_event::BenchEvent& e);

// The subcommands that follow a job; they live apart from the one-shot ones.
base::Result<void, BenchError> attach(const commands::Context& c, const args::bench::AttachArgs& a);
base::Result<void, BenchError> run_job(const commands::Context& c, const args::bench::RunArgs& a);

}  // namespace commands::bench
