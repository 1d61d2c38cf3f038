/*
 * Pins the JSON written for fleet events and for the per-rank rows RankPrepare, RankStarted and
 * RankPreview. Events are tagged by `change`, while the rows are plain objects that keep each key
 * even when its value is empty or absent. The tests only write; no JSON is read back here.
 */
#include "protocol/msg/fleet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "msg_support.hpp"

namespace {

using msg::fleet::FleetEvent;
using msg::fleet::RankPrepare;
using msg::fleet::RankPreview;
using msg::fleet::RankStarted;
using namespace msgtest;

TEST(FleetEvent, WritesTheChangeFirstThenItsFields) {
  const std::string a = hex(0xab);
  // The expected text of the descriptor and the vitals comes from json::to_json below, so those
  // rows check the wrapping around them and not their own layout.
  auto nd = descriptor();
  fleet::node::NodeVitals vitals;
  vitals.docker_ok = true;
  vitals.agent_uptime_s = 12;
  const fleet::node::NodeAlert alert{fleet::node::AlertKind::PeerLost, fleet::node::Severity::Critical, "gone"};
  struct Case {
    FleetEvent event;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{FleetEvent::NodeChanged{nd}}, R"({"change":"node_changed","node":)" + json::to_json(nd) + "}"},
      {{FleetEvent::NodeGone{node(0xab)}}, R"({"change":"node_gone","node":")" + a + R"("})"},
      {{FleetEvent::Vitals{node(0xab), vitals}},
       R"({"change":"vitals","node":")" + a + R"(","vitals":)" + json::to_json(vitals) + "}"},
      {{FleetEvent::AlertRaised{node(0xab), alert}},
       R"({"change":"alert_raised","node":")" + a + R"(","alert":{"kind":"peer_lost","severity":"critical","detail":"gone"}})"},
      // A cleared alert carries its kind only.
      {{FleetEvent::AlertCleared{node(0xab), fleet::node::AlertKind::DiskLow}},
       R"({"change":"alert_cleared","node":")" + a + R"(","kind":"disk_low"})"},
  };
  // Counts the rows against the variant's alternatives, so a new event without a row stops the
  // test. Only the number is compared, so keep one row per alternative.
  ASSERT_EQ(cases.size(), std::variant_size_v<decltype(FleetEvent::v)>);
  for (const auto& c : cases) EXPECT_EQ(written(c.event), c.json);
}

TEST(RankRows, EveryKeyWrittenNodeInLowerCase) {
  // Parsing 64 upper-case digits and expecting hex(0xcc) below shows that the case of the input
  // does not reach the output.
  auto upper = fleet::NodeId::parse(std::string(64, 'C'));
  ASSERT_TRUE(upper.ok());
  const std::string c = hex(0xcc);
  EXPECT_EQ(json::to_json(RankPrepare{*upper, fleet::DisplayName("n"), 2, false, "disk full"}),
            R"({"node":")" + c + R"(","name":"n","rank":2,"prepared":false,"reason":"disk full"})");
  // A node that prepared still writes its (empty) reason.
  EXPECT_EQ(json::to_json(RankPrepare{*upper, fleet::DisplayName("n"), 2, true, ""}),
            R"({"node":")" + c + R"(","name":"n","rank":2,"prepared":true,"reason":""})");
  EXPECT_EQ(json::to_json(RankStarted{*upper, fleet::DisplayName("n"), 0, "corvane-a-rank0", "http://10.0.0.1:8000/v1"}),
            R"({"node":")" + c + R"(","name":"n","rank":0,"container":"corvane-a-rank0","endpoint":"http://10.0.0.1:8000/v1"})");
  // 65535 is the largest 16-bit value. The absent endpoint is written as null, so its key stays.
  EXPECT_EQ(json::to_json(RankStarted{*upper, fleet::DisplayName("n"), 65535, "c", std::nullopt}),
            R"({"node":")" + c + R"(","name":"n","rank":65535,"container":"c","endpoint":null})");
  // The command holds plain quotes, which JSON has to escape; the raw string shows those
  // backslashes literally.
  EXPECT_EQ(json::to_json(RankPreview{*upper, fleet::DisplayName("n"), 1, "10.0.0.1", "docker run \"x\"", {"a", "b"}}),
            R"({"node":")" + c + R"(","name":"n","rank":1,"master_addr":"10.0.0.1","command":"docker run \"x\"",)"
            R"("unmapped":["a","b"]})");
  EXPECT_EQ(json::to_json(RankPreview{*upper, fleet::DisplayName("n"), 1, "10.0.0.1", "docker run", {}}),
            R"({"node":")" + c + R"(","name":"n","rank":1,"master_addr":"10.0.0.1","command":"docker run",)"
            R"("unmapped":[]})");
}

}  // namespace
