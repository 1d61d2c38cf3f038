// The cluster supervisor's loop on the fake clock: a report prints one line and raises one
// alert per node in the report's order; a quiet pass publishes nothing; passes come every 20 s.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "agent/cluster/supervisor.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "support/said.hpp"

namespace {

using namespace std::chrono_literals;
using msg::fleet::FleetEvent;
using fleet::node::AlertKind;
using fleet::node::NodeAlert;
using fleet::node::Severity;

fleet::NodeId nid(std::uint8_t b) {
  fleet::NodeId::Bytes bytes;
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}

using testsupport::Said;

// Only the first pass finds something wrong.
runtime::Task<std::optional<cluster::SupervisionReport>> scripted(std::atomic<int>* passes) {
  if ((*passes)++ > 0) co_return std::nullopt;
  co_return cluster::SupervisionReport{{nid(3), nid(1), nid(2)}, "rank 2 stopped answering"};
}

TEST(ClusterSupervisor, AReportPrintsOneLineAndRaisesOneAlertPerNodeInOrderEvery20Seconds) {
  Said said;
  runtime::Runtime rt(1);
  auto clock = std::make_shared<runtime::FakeClock>();
  auto events = runtime::Broadcast<msg::server::ServerMsg>::make(16);
  auto rx = events.subscribe();
  std::atomic<int> passes{0};
  cluster::Supervise supervise = [&passes] { return scripted(&passes); };
  runtime::spawn(rt.executor(), "supervisor", cluster::cluster_supervisor(supervise, events, clock));

  auto wait_for = [&](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  // The first tick is due at once; the second pass waits for the 20 s boundary.
  ASSERT_TRUE(wait_for([&] { return passes == 1 && clock->sleepers() > 0; }));
  EXPECT_EQ(said.get(), "cluster: rank 2 stopped answering\n");
  std::vector<FleetEvent> got;
  while (auto m = rx.try_recv()) got.push_back(std::get<msg::server::ServerMsg::FleetEvent>(m->value->v).event);
  const NodeAlert lost{AlertKind::PeerLost, Severity::Critical, "rank 2 stopped answering"};
  EXPECT_EQ(got, (std::vector<FleetEvent>{FleetEvent{FleetEvent::AlertRaised{nid(3), lost}},
                                          FleetEvent{FleetEvent::AlertRaised{nid(1), lost}},
                                          FleetEvent{FleetEvent::AlertRaised{nid(2), lost}}}));

  clock->advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes, 1);
  clock->advance(1s);
  ASSERT_TRUE(wait_for([&] { return passes == 2; }));
  EXPECT_FALSE(rx.try_recv());  // a quiet pass says nothing
  EXPECT_EQ(said.get(), "cluster: rank 2 stopped answering\n");
  rt.shutdown();
}

}  // namespace
