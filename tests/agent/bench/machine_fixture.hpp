#pragma once
// A queued job on a bench host, with scripted ports and the context the runner would give
// the job machine for it.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/bench/machine.hpp"
#include "fake_ports.hpp"
#include "host_fixture.hpp"

namespace benchtest {

using bench::machine::JobContext;
using msg::bench_event::EventKind;

inline const std::string kSha(40, 'a');

inline std::string kind_name(const EventKind& k) {
  static const char* names[] = {"queued",   "preparing", "build",    "built",    "running", "progress",
                                "log",      "log_truncated", "verdict", "artifact", "done",    "heartbeat"};
  return names[k.v.index()];
}

// A queued job on a host, and the context the runner would give the machine for it.
struct MachineFixture : HostFixture {
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  msg::bench::JobId id = job_id("none");
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  explicit MachineFixture(std::map<std::string, std::string> params = {}) {
    auto s = submission("k1");
    s.params = std::move(params);
    id = accepted(host->submit(node('2'), s));
  }
  JobContext context(bool allow_unpublished = false) {
    return JobContext{ports, host->store(), ok(host->journal(id)), cancel, {{"PATH", "/bin"}},
                      std::chrono::seconds(60), "box-a", allow_unpublished, false, self};
  }
  bench::job::JobRecord record() { return ok(host->store().load(id)); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : ok(ok(host->journal(id)).replay(1))) out.push_back(kind_name(e.kind));
    return out;
  }
  template <class K>
  K event(std::size_t seq) {
    auto all = ok(ok(host->journal(id)).replay(seq));
    return std::get<K>(all.at(0).kind.v);
  }
};

}  // namespace benchtest
