#pragma once
// The values `--json` mode prints: one compact JSON value and a line feed per line, each line
// handed to standard output whole so that no other output splits it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/commands/bench/error.hpp"
#include "core/io/context.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_job.hpp"
#include "protocol/msg/bench_node.hpp"

namespace commands::bench {

// One artifact written locally.
struct FetchedFile {
  std::string name;
  std::string relative_path;
  std::string path;  // the local file written
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  friend bool operator==(const FetchedFile&, const FetchedFile&) = default;
};

struct SubmitLine {
  std::string node;
  std::string node_id;
  msg::bench::JobId job_id;
  std::string job_key;
  bool existing = false;
  msg::bench::JobState state = msg::bench::JobState::Queued;
  std::uint32_t position = 0;
};

struct CancelledLine {
  std::string node;
  std::string node_id;
  msg::bench::JobId job;
  msg::bench::JobState state = msg::bench::JobState::Queued;
};

struct RunSummary {
  msg::bench::JobId job_id;
  msg::bench_event::Outcome outcome;
  bool passed = false;
  std::vector<FetchedFile> files;
};

// One node of `bench nodes`: `info` and `error` are left out when absent, never null.
struct NodeEntry {
  std::string node;
  bool ok = false;
  std::shared_ptr<const msg::bench_node::BenchNodeInfo> info;
  std::optional<ErrorObj> error;
};

inline auto describe(json::Tag<FetchedFile>) {
  using F = FetchedFile;
  return json::record<F>("FetchedFile", json::field("name", &F::name), json::field("relative_path", &F::relative_path),
                         json::field("path", &F::path), json::field("bytes", &F::bytes),
                         json::field("sha256", &F::sha256));
}
inline auto describe(json::Tag<SubmitLine>) {
  using S = SubmitLine;
  return json::record<S>("SubmitLine", json::field("node", &S::node), json::field("node_id", &S::node_id),
                         json::field("job_id", &S::job_id), json::field("job_key", &S::job_key),
                         json::field("existing", &S::existing), json::field("state", &S::state),
                         json::field("position", &S::position));
}
inline auto describe(json::Tag<CancelledLine>) {
  using C = CancelledLine;
  return json::record<C>("CancelledLine", json::field("node", &C::node), json::field("node_id", &C::node_id),
                         json::field("job", &C::job), json::field("state", &C::state));
}
inline auto describe(json::Tag<RunSummary>) {
  using R = RunSummary;
  return json::record<R>("RunSummary", json::field("job_id", &R::job_id), json::field("outcome", &R::outcome),
                         json::field("passed", &R::passed), json::field("files", &R::files));
}

// The error object's members into a writer that is building a larger document.
void write_error_obj(json::Writer& w, const ErrorObj& obj);
// One `bench nodes` entry as compact JSON.
std::string node_entry_json(const NodeEntry& e);

// The compact JSON of one line's value.
std::string to_line(const FetchedFile& v);
std::string to_line(const SubmitLine& v);
std::string to_line(const CancelledLine& v);
std::string to_line(const RunSummary& v);
std::string to_line(const std::vector<FetchedFile>& v);
std::string to_line(const std::vector<NodeEntry>& v);
std::string to_line(const std::vector<msg::bench::JobSummary>& v);
std::string to_line(const std::vector<msg::bench_event::ArtifactMeta>& v);
std::string to_line(const msg::bench_event::BenchEvent& v);

// Hands `json` and a line feed to standard output in one piece. A failed write is "io",
// exit 1, with the failure's text.
base::Result<void, BenchError> print_line(io::context::HostContext& host, std::string json);

// A list as one JSON array line: artifacts, fetched files, jobs, nodes.
template <class T>
base::Result<void, BenchError> print_json_line(io::context::HostContext& host, const std::vector<T>& list) {
  return print_line(host, to_line(list));
}

}  // namespace commands::bench
