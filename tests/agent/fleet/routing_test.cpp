// Vouches and the planning of a control route: which voucher is chosen, which address is
// dialled, and every refusal with the node it names.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace fleettest;
using fleet::ControlRoute;

std::string refusal(const base::Result<ControlRoute, msg::error::AgentError>& r, const NodeId& target) {
  if (r.ok()) return "routed";
  auto* nr = std::get_if<msg::error::AgentError::NotRoutable>(&r.error().v);
  if (!nr) return "another error";
  EXPECT_EQ(nr->node, target);
  return nr->reason;
}

TEST(Vouching, RecordingReplacesTheVouchersWholeStatementWithinItsLimits) {
  Fixture fx;
  std::vector<fleet::VouchedPeer> many;
  for (int i = 0; i < 64; ++i) many.push_back(vouched(static_cast<std::uint8_t>(i)));
  fx.fleet->record_vouches(nid(0xa0), many);
  EXPECT_TRUE(fx.fleet->vouch_for(nid(63)));

  many.push_back(vouched(64));
  fx.fleet->record_vouches(nid(0xa0), many);  // 65: ignored, the 64 stay
  EXPECT_FALSE(fx.fleet->vouch_for(nid(64)));
  EXPECT_TRUE(fx.fleet->vouch_for(nid(63)));

  fx.fleet->record_vouches(nid(0xa1), {vouched(0x05)});
  // Naming this node and the voucher itself records neither; 0x05 loses voucher a0 at once
  // but keeps a1; every other target of a0 leaves the table.
  fx.fleet->record_vouches(nid(0xa0), {vouched(0x80), vouched(0xa0), vouched(0x06)});
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x80)));
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0xa0)));
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x00)));
  EXPECT_EQ(fx.fleet->vouch_for(nid(0x05))->first, nid(0xa1));
  EXPECT_EQ(fx.fleet->vouch_for(nid(0x06))->first, nid(0xa0));

  fx.fleet->record_vouches(nid(0xa0), {});  // an empty list withdraws everything it said
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x06)));
  fx.fleet->clear_vouches(nid(0xa1));
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x05)));
}

TEST(Vouching, TheChosenVoucherIsReachableReportedAndOnTheBestLinkWithTheLowestIdOnTies) {
  Fixture fx;
  fx.fleet->record_vouches(nid(0x01), {vouched(0x50)});
  fx.fleet->record_vouches(nid(0x02), {vouched(0x50)});
  fx.fleet->record_vouches(nid(0x03), {vouched(0x50, false)});  // says it cannot reach it
  fx.fleet->record_vouches(nid(0x04), {vouched(0x50)});         // no report: never qualifies
  EXPECT_EQ(fx.fleet->choose_voucher(nid(0x50)), std::nullopt);
  EXPECT_EQ(fx.fleet->vouch_for(nid(0x50))->first, nid(0x01));  // the lowest id's statement

  fx.fleet->record_report(report(0x03, LinkClass::InfiniBand));
  fx.fleet->record_report(report(0x02, LinkClass::Ethernet));
  fx.fleet->record_report(report(0x01, LinkClass::Ethernet));
  EXPECT_EQ(fx.fleet->choose_voucher(nid(0x50)), nid(0x01));
  fx.fleet->record_report(report(0x02, LinkClass::InfiniBand));
  EXPECT_EQ(fx.fleet->choose_voucher(nid(0x50)), nid(0x02));
  EXPECT_EQ(fx.fleet->vouch_for(nid(0x50))->first, nid(0x02));
  fx.fleet->clear_report(nid(0x02));  // a failed dial stops it qualifying at once
  EXPECT_EQ(fx.fleet->choose_voucher(nid(0x50)), nid(0x01));
}

TEST(Routing, ControlAddressTakesTheBestReportedLinkThenTheLaterOfEqualsThenThePin) {
  Fixture fx;
  fx.pin(0x01, "192.0.2.1");
  fx.fleet->record_report(
      report(0x01, LinkClass::Ethernet, {addr("10.0.0.1", LinkClass::Ethernet, 10000), addr("10.0.0.2", LinkClass::Roce)}));
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "10.0.0.2");
  fx.fleet->record_report(report(0x01, LinkClass::Ethernet,
                                 {addr("10.0.0.3", LinkClass::Ethernet, 100), addr("10.0.0.4", LinkClass::Ethernet, 100)}));
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "10.0.0.4");
  fx.fleet->record_report(report(0x01));  // no addresses: the pin's
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "192.0.2.1");
  fx.fleet->clear_report(nid(0x01));
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "192.0.2.1");
  EXPECT_EQ(fx.fleet->control_address(nid(0x02)), std::nullopt);
  fx.break_pins();
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), std::nullopt);
}

TEST(Routing, APinnedTargetIsDialledDirectlyOnTheCallersPortUnlessItsLevelOrAddressForbids) {
  Fixture fx;
  fx.pin(0x01, "10.0.0.9");
  auto route = fx.fleet->plan_control_route(nid(0x01), 4100);  // no report: passes
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(*route, (ControlRoute{ControlRoute::Direct{{"10.0.0.9", 4100, false}}}));

  auto old = report(0x01, LinkClass::Ethernet, {addr("fd00::9", LinkClass::Ethernet)});
  old.version_max = 1;
  fx.fleet->record_report(old);
  EXPECT_EQ(refusal(fx.fleet->plan_control_route(nid(0x01), 4100), nid(0x01)),
            fmt::format("{} speaks peer protocol 1, which has no control frames; upgrade it", nid(0x01).short_form()));
  old.version_max = 2;
  fx.fleet->record_report(old);
  EXPECT_EQ(*fx.fleet->plan_control_route(nid(0x01), 4100), (ControlRoute{ControlRoute::Direct{{"fd00::9", 4100, true}}}));

  fx.pin(0x02, "box.example");  // only a host name is known
  EXPECT_EQ(refusal(fx.fleet->plan_control_route(nid(0x02), 4100), nid(0x02)),
            "it is paired with this machine but has no known address yet; wait for it to be seen, or re-add it with "
            "`corvanectl peer add`");

  fx.break_pins();
  EXPECT_TRUE(refusal(fx.fleet->plan_control_route(nid(0x01), 4100), nid(0x01))
                  .starts_with("this agent's pin store could not be read: "));
}

// Just after a join the new machine's pin has no address and the dialler has not reached it
// yet, but discovery sees it: that sighting routes, on the port the beacon announced.
TEST(Routing, AJustPairedMachineThatDiscoverySeesIsRoutedAtItsBeacon) {
  Fixture fx;
  fx.pin(0x01);
  EXPECT_TRUE(refusal(fx.fleet->plan_control_route(nid(0x01), 34334), nid(0x01)).starts_with("it is paired"));
  fx.fleet->observe(beacon(0x01, "beta", {"10.0.0.7", "10.0.1.7"}, 34501));
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "10.0.0.7:34501");
  EXPECT_EQ(*fx.fleet->plan_control_route(nid(0x01), 34334),
            (ControlRoute{ControlRoute::Direct{{"10.0.0.7", 34501, false}}}));
  fx.fleet->observe(beacon(0x01, "beta", {"fd00::7"}, 34334));
  EXPECT_EQ(*fx.fleet->plan_control_route(nid(0x01), 34334),
            (ControlRoute{ControlRoute::Direct{{"fd00::7", 34334, true}}}));

  // What the dialler or the pin knows still comes first.
  fx.pin(0x01, "10.0.0.9");
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "10.0.0.9");
  fx.fleet->record_report(report(0x01, LinkClass::Ethernet, {addr("10.0.0.8", LinkClass::Ethernet)}));
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "10.0.0.8");

  // An unpinned machine that discovery sees is no route of its own.
  fx.fleet->observe(beacon(0x03, "stranger"));
  EXPECT_EQ(fx.fleet->control_address(nid(0x03)), std::nullopt);
}

// A pinned machine that called in, unseen by discovery (a flooded link) and with no address
// on its pin, is dialled and routed where it called from. Where it called from is proven: a
// sighting, anyone's to forge, is dialled next (at the port it announces, where it called from
// first) but does not take the route from it.
TEST(Routing, APinnedCallerIsDialledAndRoutedWhereItCalledFrom) {
  Fixture fx;
  fx.pin(0x01);
  auto pins = fx.fleet->local().pins.load();
  ASSERT_TRUE(pins.ok());
  EXPECT_TRUE(fx.fleet->dial_targets(*pins).empty());
  const auto before = fx.fleet->sightings_changes();
  fx.fleet->called_from(nid(0x01), boost::asio::ip::make_address("10.0.0.5"));
  EXPECT_NE(fx.fleet->sightings_changes(), before) << "the dialler would not look again";
  EXPECT_EQ(fx.fleet->dial_targets(*pins), (std::vector<fleet::DialTarget>{{nid(0x01), "10.0.0.5", {}, {}}}));
  EXPECT_EQ(*fx.fleet->plan_control_route(nid(0x01), 34334),
            (ControlRoute{ControlRoute::Direct{{"10.0.0.5", 34334, false}}}));
  const auto after = fx.fleet->sightings_changes();
  fx.fleet->called_from(nid(0x01), boost::asio::ip::make_address("10.0.0.5"));
  EXPECT_EQ(fx.fleet->sightings_changes(), after) << "the same address again changes nothing";

  fx.fleet->observe(beacon(0x01, "beta", {"10.0.0.7"}, 34501));
  EXPECT_EQ(fx.fleet->control_address(nid(0x01)), "10.0.0.5");
  const auto seen_at = fx.fleet->dial_targets(*pins).front().seen_at;
  EXPECT_EQ(fx.fleet->dial_targets(*pins),
            (std::vector<fleet::DialTarget>{
                {nid(0x01), "10.0.0.5", 34501, seen_at, {{"10.0.0.5", {}}, {"10.0.0.7", 34501}}}}));
}

TEST(Routing, AnUnpinnedTargetIsRelayedThroughItsChosenVoucherOrRefusedNamingWhoToBlame) {
  Fixture fx;
  const auto target = nid(0x50);
  EXPECT_EQ(refusal(fx.fleet->plan_control_route(target, 34334), target),
            "not paired with this machine, and no reachable peer vouches for it; pair with it directly");

  fx.pin(0x01, "10.0.0.1");
  fx.fleet->record_vouches(nid(0x01), {vouched(0x50)});  // vouches, but the dialler cannot reach it
  EXPECT_EQ(refusal(fx.fleet->plan_control_route(target, 34334), target),
            fmt::format("not paired with this machine, and {}, which vouches for it, is not answering",
                        nid(0x01).short_form()));

  auto voucher = report(0x01);
  voucher.version_max = 0;
  fx.fleet->record_report(voucher);
  EXPECT_EQ(refusal(fx.fleet->plan_control_route(target, 34334), target),
            fmt::format("{} speaks peer protocol 0, which has no control frames; upgrade it", nid(0x01).short_form()));

  voucher.version_max = 2;
  fx.fleet->record_report(voucher);
  auto route = fx.fleet->plan_control_route(target, 34334);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(*route, (ControlRoute{ControlRoute::Relay{{"10.0.0.1", 34334, false}, nid(0x01)}}));

  fx.fleet->record_report(report(0x02));  // reachable voucher, not pinned, no address anywhere
  fx.fleet->record_vouches(nid(0x02), {vouched(0x51)});
  EXPECT_EQ(refusal(fx.fleet->plan_control_route(nid(0x51), 34334), nid(0x51)),
            fmt::format("{}, which vouches for it, has no known address", nid(0x02).short_form()));
}

}  // namespace
