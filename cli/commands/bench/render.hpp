#pragma once
// The texts the `bench` commands print without --json: the sentence that sums up a finished
// job, the lines of a followed job's events, the job table and a node's description block.
// Each builds text and returns it; nothing here reads the clock, the network or files.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_job.hpp"
#include "protocol/msg/bench_node.hpp"

namespace commands::bench::render {

// One sentence, no line feed: "exit 0, Pass: ok, record r.json", "cancelled by 0123-…".
std::string outcome_text(const msg::bench_event::Outcome& o);

// The lines of one event, without line feeds; a heartbeat gives none.
std::vector<std::string> event_lines(const msg::bench_event::BenchEvent& e);

// "[hh:mm:ss #seq] text" as the only element.
std::vector<std::string> stamped(const msg::bench_event::BenchEvent& e, std::string_view time_of_day,
                                 std::string_view text);

// "  build| line" or "  run| line", one per log line; no stamp, no seq.
std::vector<std::string> log_lines(msg::bench_event::LogStream stream, const std::vector<std::string>& lines);

// The whole table, every line ending in a line feed; "no jobs\n" for an empty list.
std::string job_table(const std::vector<msg::bench::JobSummary>& jobs);

// The description block of one node, every line ending in a line feed.
std::string node_detail(std::string_view node_text, const msg::bench_node::BenchNodeInfo& info);

// The 10-digit form of each built commit, in list order.
std::vector<std::string> short_shas(const std::vector<msg::bench_node::BuiltSha>& built);

}  // namespace commands::bench::render
