// What the agent announces of itself as the machine's addresses change: the beacon follows the
// addresses last told of, announced anew only when they change; and a burst of address news
// costs one look at the machine per settle period.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/daemon/follow.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Keeps every beacon it is asked to advertise.
struct Recorder final : discovery::Advertiser {
  std::vector<discovery::Beacon> advertised;
  int withdrawn = 0;
  base::Status advertise(const discovery::Beacon& b) override {
    advertised.push_back(b);
    return {};
  }
  base::Status withdraw() override {
    ++withdrawn;
    return {};
  }
};

discovery::Beacon own(std::vector<boost::asio::ip::address> addresses) {
  return discovery::Beacon{*fleet::NodeId::parse(std::string(64, 'e')), fleet::DisplayName("me"), true, "",
                           std::move(addresses), 34334};
}

std::vector<std::vector<boost::asio::ip::address>> addresses_of(const Recorder& r) {
  std::vector<std::vector<boost::asio::ip::address>> out;
  for (const auto& b : r.advertised) out.push_back(b.addresses);
  return out;
}

TEST(FollowingAdvertiser, AnnouncesTheBeaconWithTheLatestAddressesAndAgainOnlyWhenTheyChange) {
  auto inner = std::make_shared<Recorder>();
  agent::daemon::FollowingAdvertiser following(inner);
  const auto old = make_address("10.0.0.2"), now = make_address("10.0.0.22"), other = make_address("10.1.0.3");
  // Told before anything is announced: nothing goes out, and the first announcement has them.
  ASSERT_TRUE(following.follow({now}).ok());
  EXPECT_TRUE(inner->advertised.empty());
  ASSERT_TRUE(following.advertise(own({old})).ok());
  ASSERT_TRUE(following.follow({now}).ok());  // the same again: no announcement
  ASSERT_TRUE(following.follow({now, other}).ok());
  ASSERT_TRUE(following.follow({}).ok());  // the network went: announced without an address
  EXPECT_EQ(addresses_of(*inner), (std::vector<std::vector<boost::asio::ip::address>>{{now}, {now, other}, {}}));
  EXPECT_EQ(inner->advertised.back().name.str(), "me");
  EXPECT_EQ(inner->advertised.back().port, 34334);

  // Withdrawn, a change announces nothing until it is advertised again.
  ASSERT_TRUE(following.withdraw().ok());
  ASSERT_TRUE(following.follow({old}).ok());
  EXPECT_EQ(inner->advertised.size(), 3u);
  EXPECT_EQ(inner->withdrawn, 1);
}

// Waits, boundedly, until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(SettledPasses, ABurstOfNewsCostsOnePassPerSettlePeriod) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::FakeClock>();
  auto news = std::make_shared<runtime::Signal>(rt.executor());
  auto passes = std::make_shared<std::atomic<int>>(0);
  runtime::spawn(rt.executor(), "settled passes",
                 agent::daemon::settled_passes(news, clock, 500ms, [passes]() -> runtime::Task<> {
                   ++*passes;
                   co_return;
                 }));
  EXPECT_EQ(*passes, 0);  // nothing before the first news

  // A host whose containers come and go: news by the hundred, before and while it settles.
  for (int i = 0; i < 300; ++i) news->notify();
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  for (int i = 0; i < 300; ++i) news->notify();
  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return *passes == 1; }));
  // What came while it settled is one more pass, a settle period later.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(*passes, 1);
  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return *passes == 2; }));

  // Then quiet: no pass until the next news.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*passes, 2);
  news->notify();
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return *passes == 3; }));
}

}  // namespace
