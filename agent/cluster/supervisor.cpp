/*
 * Runs supervision passes on a clock-driven interval and turns each report into one log line and a
 * batch of alerts, keeping no state between passes.
 */
#include "agent/cluster/supervisor.hpp"

#include <exception>
#include <utility>

#include "agent/runtime/interval.hpp"
#include "agent/runtime/log.hpp"

namespace cluster {

void report_supervision(const SupervisionReport& report, agent::daemon::FleetEvents& events) {
  // The line is printed even when the report names no nodes.
  runtime::say_raw(fmt::format("cluster: {}\n", report.message));
  std::vector<msg::fleet::FleetEvent> alerts;
  for (const auto& node : report.nodes) {
    fleet::node::NodeAlert alert{fleet::node::AlertKind::PeerLost, fleet::node::Severity::Critical, report.message};
    alerts.push_back(msg::fleet::FleetEvent{msg::fleet::FleetEvent::AlertRaised{node, std::move(alert)}});
  }
  agent::daemon::housekeeping::publish(events, std::move(alerts));
}

runtime::Task<> cluster_supervisor(Supervise supervise, agent::daemon::FleetEvents events, runtime::SharedClock clock) {
  runtime::Interval every(*clock, kSuperviseEvery);
  for (;;) {
    co_await every.tick();
    std::optional<SupervisionReport> found;
    // Both the call and the await are inside, since supervise can throw before it returns a task.
    // Reporting stays outside, so its exceptions are not caught here.
    try {
      auto pass = supervise();
      found = co_await std::move(pass);
    } catch (const std::exception& e) {
      runtime::sayf("cluster supervision failed: {}", e.what());
      continue;
    }
    if (found) report_supervision(*found, events);
  }
}

}  // namespace cluster
