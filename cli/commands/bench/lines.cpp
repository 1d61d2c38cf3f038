#include "cli/commands/bench/lines.hpp"

#include <fmt/format.h>

#include "protocol/json/codec.hpp"

namespace commands::bench {

std::string to_json(const SubmitLine& l) {
  json::Writer w;
  w.begin_object();
  w.key("node");
  w.string(l.node);
  w.key("node_id");
  w.string(l.node_id);
  w.key("job_id");
  w.string(l.job_id.str());
  w.key("job_key");
  w.string(l.job_key.str());
  w.key("existing");
  w.boolean(l.existing);
  w.key("state");
  w.string(msg::bench::json_name(l.state));
  w.key("position");
  w.number(std::uint64_t{l.position});
  w.end_object();
  return w.take();
}

std::string to_json(const CancelledLine& l) {
  json::Writer w;
  w.begin_object();
  w.key("node");
  w.string(l.node);
  w.key("node_id");
  w.string(l.node_id);
  w.key("job");
  w.string(l.job.str());
  w.key("state");
  w.string(msg::bench::json_name(l.state));
  w.end_object();
  return w.take();
}

base::Result<std::string, BenchError> to_json(const std::vector<NodeEntry>& entries) {
  std::string out = "[";
  for (const NodeEntry& e : entries) {
    if (out.size() > 1) out += ',';
    json::Writer w;
    w.begin_object();
    w.key("node");
    w.string(e.node);
    w.key("ok");
    w.boolean(!e.error);
    if (e.info) {
      w.key("info");
      json::write_value(w, *e.info);
    }
    if (e.error) {
      // The error object has its own writer, which leaves absent members out.
      auto obj = e.error->serialize();
      if (!obj) return base::fail(BenchError::create(BenchExit::Usage, "io", fmt::format("{}", obj.error())));
      auto value = json::parse(*obj);
      if (!value) return base::fail(BenchError::create(BenchExit::Usage, "io", json::to_string(value.error())));
      w.key("error");
      w.value(*value);
    }
    w.end_object();
    out += w.take();
  }
  out += ']';
  return out;
}

base::Result<void, BenchError> print_line(io::context::HostContext& host, const std::string& json) {
  host.out(json + "\n");
  if (auto failed = host.out_failure()) return base::fail(BenchError::create(BenchExit::Usage, "io", fmt::format("{:#}", *failed)));
  return {};
}

}  // namespace commands::bench
