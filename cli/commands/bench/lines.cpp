/*
 * Builds the JSON texts of machine-readable output and writes them out line by line. Types with a
 * field description go through json::to_json, while node entries and error objects are written
 * member by member, which lets absent optional members be left out. The texts carry no line feed
 * of their own until print_line adds it.
 */
#include "cli/commands/bench/lines.hpp"

#include "protocol/json/write.hpp"

namespace commands::bench {

void write_error_obj(json::Writer& w, const ErrorObj& obj) {
  w.begin_object();
  w.key("code");
  w.string(obj.code);
  w.key("message");
  w.string(obj.message);
  // The three optional members appear when set, so a reader must accept their absence; retryable
  // is written whether true or false.
  if (obj.node) {
    w.key("node");
    w.string(*obj.node);
  }
  if (obj.node_id) {
    w.key("node_id");
    w.string(*obj.node_id);
  }
  if (obj.fix) {
    w.key("fix");
    w.string(*obj.fix);
  }
  w.key("retryable");
  w.boolean(obj.retryable);
  w.end_object();
}

namespace {

// ok is written as given, not worked out from info or error, so whoever fills the entry keeps the
// three consistent.
void write_node_entry(json::Writer& w, const NodeEntry& e) {
  w.begin_object();
  w.key("node");
  w.string(e.node);
  w.key("ok");
  w.boolean(e.ok);
  if (e.info) {
    w.key("info");
    json::write_value(w, *e.info);
  }
  if (e.error) {
    w.key("error");
    write_error_obj(w, *e.error);
  }
  w.end_object();
}

}  // namespace

std::string node_entry_json(const NodeEntry& e) {
  json::Writer w;
  write_node_entry(w, e);
  return w.take();
}

std::string to_line(const FetchedFile& v) { return json::to_json(v); }
std::string to_line(const SubmitLine& v) { return json::to_json(v); }
std::string to_line(const CancelledLine& v) { return json::to_json(v); }
std::string to_line(const RunSummary& v) { return json::to_json(v); }
std::string to_line(const std::vector<FetchedFile>& v) { return json::to_json(v); }
std::string to_line(const std::vector<msg::bench::JobSummary>& v) { return json::to_json(v); }
std::string to_line(const std::vector<msg::bench_event::ArtifactMeta>& v) { return json::to_json(v); }
std::string to_line(const msg::bench_event::BenchEvent& v) { return json::to_json(v); }

std::string to_line(const std::vector<NodeEntry>& v) {
  json::Writer w;
  w.begin_array();
  // The entries share one writer and so land in one array; an empty list still gives [].
  for (const auto& e : v) write_node_entry(w, e);
  w.end_array();
  return w.take();
}

// The text is taken by value so that the line feed can join it before the single out call. A
// failure is read from out_failure afterwards, so that check has to follow the write.
base::Result<void, BenchError> print_line(io::context::HostContext& host, std::string json) {
  json += '\n';
  host.out(json);
  if (auto failed = host.out_failure()) {
    return base::fail(BenchError::create(BenchExit::Usage, "io", failed->message()));
  }
  return {};
}

}  // namespace commands::bench
