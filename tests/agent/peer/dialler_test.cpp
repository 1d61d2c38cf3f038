// The fleet dialler against real listeners on loopback, on a fake clock that only the test
// moves: what one pass records, clears and announces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../discovery/netns.hpp"
#include "agent/peer/dialler.hpp"
#include "peer_fixture.hpp"

namespace {

using namespace peerfixture;
using agent::daemon::DiallerInputs;
using msg::server::ServerMsg;

class FixedVitals final : public fleet::vitals::VitalsSource {
 public:
  fleet::node::NodeVitals vitals() override {
    fleet::node::NodeVitals v;
    v.agent_uptime_s = 42;
    return v;
  }
};

struct Dialling {
  Output out;
  runtime::Runtime rt{4};
  Machine alpha{"alpha"};
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  runtime::Broadcast<ServerMsg>::Sender events = runtime::Broadcast<ServerMsg>::make(16);
  runtime::Broadcast<ServerMsg>::Receiver page = events.subscribe();

  ~Dialling() { rt.shutdown(); }

  // Starts `m`'s listener on a free port of `ip` (loopback unless said) and returns the port.
  std::uint16_t listen(Machine& m, const std::string& ip = "127.0.0.1") {
    const std::uint16_t port = testsupport::free_port();
    auto in = m.listener_inputs(port);
    in.pool = &rt.blocking();
    in.address = ip;
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(std::move(in)));
    const std::string bound = "peer channel on " + ip + ":" + std::to_string(port) + "\n";
    EXPECT_TRUE(eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
    return port;
  }

  DiallerInputs inputs(std::uint16_t own_port) {
    return DiallerInputs{.pins = alpha.node.pins,
                         .fleet = alpha.fleet,
                         .identity = alpha.identity,
                         .events = events,
                         .peer_port = own_port,
                         .clock = clock,
                         .pool = &rt.blocking()};
  }

  // One pass; the fake clock moves on only while the pass waits on it, and no further than
  // `most` past where it was. `step` is called after each look at the pass.
  void pass(const DiallerInputs& in, runtime::Clock::duration most = runtime::Clock::duration::max(),
            const std::function<void()>& step = {}) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto run = [](const DiallerInputs* in, std::shared_ptr<std::promise<void>> done) -> runtime::Task<> {
      co_await agent::daemon::dial_pass(*in);
      done->set_value();
    };
    const auto start = clock->now();
    runtime::spawn(rt.executor(), "pass", run(&in, done));
    for (int i = 0; i < 2000 && finished.wait_for(10ms) != std::future_status::ready; ++i) {
      if (step) step();
      if (clock->sleepers() > 0 && clock->now() - start + 100ms <= most) clock->advance(100ms);
    }
    ASSERT_EQ(finished.wait_for(0s), std::future_status::ready);
  }

  std::vector<fleet::NodeId> announced() {
    std::vector<fleet::NodeId> ids;
    while (auto got = page.try_recv()) {
      const auto& event = std::get<ServerMsg::FleetEvent>(got->value->v).event;
      ids.push_back(std::get<msg::fleet::FleetEvent::NodeChanged>(event.v).node.id);
    }
    return ids;
  }
};

TEST(FleetDialler, AReachedPeerIsRecordedWithItsVitalsRememberedAndAnnounced) {
  Dialling d;
  Machine beta("beta");
  beta.fleet->with_vitals(std::make_unique<FixedVitals>());
  beta.fleet->vitals_sampler()->sample();
  pin(d.alpha, beta);
  pin(beta, d.alpha);
  const std::uint16_t port = d.listen(beta);
  // No address on its pin: it called this node from loopback, and listens on this node's port.
  d.alpha.fleet->called_from(beta.id(), boost::asio::ip::make_address("127.0.0.1"));

  d.pass(d.inputs(port));
  auto reports = d.alpha.fleet->reports();
  ASSERT_EQ(reports.count(beta.id()), 1u);
  const fleet::PeerReport& r = reports.at(beta.id()).first;
  EXPECT_EQ(r.name, "beta");
  EXPECT_EQ(r.accelerator, "");
  EXPECT_EQ(r.version_max, 3u);
  ASSERT_TRUE(r.vitals.has_value());
  EXPECT_EQ(r.vitals->agent_uptime_s, 42u);
  ASSERT_TRUE(r.vouched.has_value());
  EXPECT_EQ(r.vouched->front().node, d.alpha.id());
  EXPECT_EQ(d.announced(), std::vector<fleet::NodeId>{beta.id()});
  auto pins = d.alpha.node.pins.load();
  ASSERT_TRUE(pins.ok());
  EXPECT_EQ(pins->at(beta.id()).last_address, std::optional<std::string>("127.0.0.1"));
}

TEST(FleetDialler, APeerThatSendsNoVitalsIsRecordedWithoutThemAfterTheWait) {
  Dialling d;
  Machine beta("beta");
  pin(beta, d.alpha);
  const std::uint16_t port = d.listen(beta);
  // Remembered at loopback with no port: dialled at this agent's own peer port.
  pin(d.alpha, beta, false, "127.0.0.1");
  d.pass(d.inputs(port));
  auto reports = d.alpha.fleet->reports();
  ASSERT_EQ(reports.count(beta.id()), 1u);
  EXPECT_FALSE(reports.at(beta.id()).first.vitals.has_value());
  EXPECT_EQ(d.announced(), std::vector<fleet::NodeId>{beta.id()});
}

TEST(FleetDialler, UnreachableOrImpostorPeersAreClearedAndHostNamesLeftAlone) {
  Dialling d;
  Machine beta("beta"), gone("gone"), impostor("impostor"), named("named");
  pin(beta, d.alpha);
  const std::uint16_t port = d.listen(beta);
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::free_port());
  pin(d.alpha, gone, false, nowhere);
  // Its address answers, but with beta's certificate.
  pin(d.alpha, impostor, false, "127.0.0.1:" + std::to_string(port));
  pin(d.alpha, named, false, "named.example");
  for (const Machine* m : {&gone, &impostor, &named}) {
    fleet::PeerReport old{.node = m->id()};
    old.name = "old";
    d.alpha.fleet->record_report(old);
  }
  EXPECT_FALSE(d.alpha.fleet->still_unanswered(gone.id()));
  d.pass(d.inputs(testsupport::free_port()));
  EXPECT_TRUE(d.alpha.fleet->still_unanswered(gone.id()));
  EXPECT_FALSE(d.alpha.fleet->still_unanswered(named.id()));
  auto reports = d.alpha.fleet->reports();
  EXPECT_EQ(reports.count(gone.id()), 0u);
  EXPECT_EQ(reports.count(impostor.id()), 0u);
  EXPECT_EQ(reports.count(named.id()), 1u);
  // The two reached before and not now turn unreachable, unable to launch, and the page is
  // told at once; the host name was not dialled, so its row stands.
  auto announced = d.announced();
  std::sort(announced.begin(), announced.end());
  std::vector<fleet::NodeId> lost{gone.id(), impostor.id()};
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(announced, lost);
  for (const auto& row : d.alpha.fleet->rows()) {
    if (row.id != gone.id() && row.id != impostor.id()) continue;
    EXPECT_EQ(row.pairing, fleet::node::PairingState::Unreachable);
    EXPECT_FALSE(row.launchability.can_launch);
  }
  // Failing again changes nothing a page shows, so nothing is announced.
  d.pass(d.inputs(testsupport::free_port()));
  EXPECT_TRUE(d.announced().empty());
  // The remembered address that names its own port is kept as it was.
  auto pins = d.alpha.node.pins.load();
  ASSERT_TRUE(pins.ok());
  EXPECT_EQ(pins->at(gone.id()).last_address, std::optional<std::string>(nowhere));
}

// A peer that answers and refuses this node's certificate has removed it: its row says so,
// under the name this node knows it by, once; going silent after that is an outage again.
TEST(FleetDialler, APeerThatNoLongerTrustsThisNodeIsToldApartFromAnOutage) {
  Dialling d;
  Machine beta("beta");
  const std::uint16_t port = d.listen(beta);  // beta pins nobody
  pin(d.alpha, beta, false, "127.0.0.1:" + std::to_string(port));
  fleet::PeerReport old{.node = beta.id()};
  old.name = "beta";
  d.alpha.fleet->record_report(old);

  d.pass(d.inputs(testsupport::free_port()));
  EXPECT_EQ(d.announced(), std::vector<fleet::NodeId>{beta.id()});
  auto row = d.alpha.fleet->row(beta.id());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pairing, fleet::node::PairingState::Unreachable);
  EXPECT_EQ(row->launchability,
            (fleet::node::Launchability{false, "beta no longer trusts this machine (it may have removed it); pair again"}));
  d.pass(d.inputs(testsupport::free_port()));
  EXPECT_TRUE(d.announced().empty());

  pin(d.alpha, beta, false, "127.0.0.1:" + std::to_string(testsupport::free_port()));
  d.pass(d.inputs(testsupport::free_port()));
  EXPECT_EQ(d.announced(), std::vector<fleet::NodeId>{beta.id()});
  EXPECT_EQ(d.alpha.fleet->row(beta.id())->launchability, (fleet::node::Launchability{false, "not reachable right now"}));
}

// A refusal on one address of a pass is what the pass learnt of the peer: a later address
// where nothing answers does not turn it back into an outage.
TEST(FleetDialler, ARefusalOnOneAddressOutlivesALaterAddressThatFailsAnotherWay) {
  Dialling d;
  Machine beta("beta");
  const std::uint16_t port = d.listen(beta);  // beta pins nobody
  // Tried first, the pin's address, where beta refuses; then where beta last called from, at
  // this node's peer port, where nothing listens.
  pin(d.alpha, beta, false, "127.0.0.1:" + std::to_string(port));
  d.alpha.fleet->called_from(beta.id(), boost::asio::ip::make_address("127.0.0.1"));
  const std::uint16_t nothing_there = testsupport::free_port();

  d.pass(d.inputs(nothing_there));
  auto row = d.alpha.fleet->row(beta.id());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pairing, fleet::node::PairingState::Unreachable);
  EXPECT_FALSE(row->launchability.can_launch);
  EXPECT_EQ(row->launchability.reason, "beta no longer trusts this machine (it may have removed it); pair again");
}

TEST(FleetDialler, AddressTextsGiveWhereToDial) {
  const auto id = fleet::NodeId::from_bytes(fleet::NodeId::Bytes{});
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
    std::string want;  // empty: not dialled
  };
  const Case cases[] = {
      {"10.0.0.2", std::nullopt, "10.0.0.2:34334"},
      {"10.0.0.2", 40000, "10.0.0.2:40000"},
      {"fe80::1", std::nullopt, "[fe80::1]:34334"},
      {"127.0.0.1:34501", std::nullopt, "127.0.0.1:34501"},
      {"[::1]:34501", 40000, "[::1]:34501"},
      {"host.example", std::nullopt, ""},
      {"127.0.0.1:0", std::nullopt, ""},
      {"127.0.0.1:70000", std::nullopt, ""},
      {"::1:34501", std::nullopt, ""},  // an IPv6 address with a port needs brackets
  };
  for (const auto& c : cases) {
    auto at = agent::daemon::dial_address(fleet::DialTarget{id, c.text, c.port}, 34334);
    EXPECT_EQ(at ? peer::link::text_of(*at) : std::string(), c.want) << c.text;
  }
}

// A loopback port that takes connections and never says a word; counts them.
class Mute {
 public:
  // Non-blocking, so that counting takes what is waiting and never waits for more.
  Mute() { ::fcntl(listener_.fd(), F_SETFL, ::fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK); }
  ~Mute() {
    for (int c : taken_) ::close(c);
  }
  std::uint16_t port() const { return listener_.port(); }
  // Connections made to it so far.
  std::size_t connections() {
    for (int c; (c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) taken_.push_back(c);
    return taken_.size();
  }

 private:
  testsupport::Listener listener_{16};
  std::vector<int> taken_;
};

TEST(FleetDialler, AFailedPeerWaitsLongerAfterEachFailureUpToTheCap) {
  using agent::daemon::DialBackoff;
  const auto id = fleet::NodeId::from_bytes(fleet::NodeId::Bytes{});
  DialBackoff backoff(5s, 40s);
  const fleet::DialTarget peer{id, "10.0.0.2", std::nullopt, std::nullopt};
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(backoff.due(peer, t));
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) {
    backoff.failed(peer, t);
    std::chrono::seconds wait{0};
    while (!backoff.due(peer, t + wait)) wait += 1s;
    waits.push_back(wait);
    t += wait;
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 40s, 40s}));
  // Answering starts over.
  backoff.answered(id);
  EXPECT_TRUE(backoff.due(peer, t));
  backoff.failed(peer, t);
  EXPECT_FALSE(backoff.due(peer, t + 4s));
}

// A sighting newer than the last try brings the next one forward, to no sooner than the first
// pause after it dialled its last address, once per pause: the failures still count, and every peer's brought-forward
// tries share one budget.
TEST(FleetDialler, SightingsBringATryForwardOncePerPauseAndWithinABudget) {
  using agent::daemon::DialBackoff;
  DialBackoff backoff(5s, 600s);
  const auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto peer = [](int n, std::optional<std::chrono::steady_clock::time_point> seen) {
    fleet::NodeId::Bytes b{};
    b[0] = static_cast<std::uint8_t>(n);
    return fleet::DialTarget{fleet::NodeId::from_bytes(b), "10.0.0.2", std::nullopt, seen};
  };
  for (int i = 0; i < 3; ++i) backoff.failed(peer(0, t), t);  // 20 s to wait after the third
  EXPECT_FALSE(backoff.due(peer(0, t), t + 19s));               // the sighting it followed
  EXPECT_FALSE(backoff.due(peer(0, t + 1s), t + 4s));           // newer, but within 5 s
  EXPECT_TRUE(backoff.due(peer(0, t + 1s), t + 5s));
  backoff.failed(peer(0, t + 1s), t + 5s);  // 40 s now, since that try
  EXPECT_FALSE(backoff.due(peer(0, t + 1s), t + 44s));
  EXPECT_FALSE(backoff.due(peer(0, t + 9s), t + 9s));
  EXPECT_TRUE(backoff.due(peer(0, t + 9s), t + 10s));
  // A try that took its whole connect limit: a sighting brings the next one forward a first
  // period after it dialled its last address, while its pause (80 s now) runs from its end.
  backoff.failed(peer(0, t + 9s), t + 10s, t + 15s);
  EXPECT_FALSE(backoff.due(peer(0, t + 9s), t + 15s));  // the sighting it followed
  EXPECT_TRUE(backoff.due(peer(0, t + 14s), t + 15s));
  EXPECT_FALSE(backoff.due(peer(0, t + 9s), t + 94s));
  EXPECT_TRUE(backoff.due(peer(0, t + 9s), t + 95s));

  // Many peers seen again at once: the budget's worth come due, the rest at their pauses.
  const int many = static_cast<int>(DialBackoff::kSightedTries) + 8;
  for (int n = 1; n <= many; ++n)
    for (int i = 0; i < 3; ++i) backoff.failed(peer(n, t), t + 20s);
  auto count_due = [&](std::chrono::seconds seen, std::chrono::seconds now) {
    int due = 0;
    for (int n = 1; n <= many; ++n) due += backoff.due(peer(n, t + seen), t + now) ? 1 : 0;
    return due;
  };
  EXPECT_EQ(count_due(21s, 25s), static_cast<int>(DialBackoff::kSightedTries));
  EXPECT_EQ(count_due(22s, 29s), 0);  // spent until 5 s after the spending
  EXPECT_EQ(count_due(23s, 30s), static_cast<int>(DialBackoff::kSightedTries));
}

// Beacons naming some peers at every pass cannot starve another of the budget: a peer seen
// where it proved itself goes first (with a share of its own), then the least recently tried,
// whatever the ids' order.
TEST(FleetDialler, TheSightingBudgetGoesFirstWhereAPeerProvedItselfThenToTheLeastRecentlyTried) {
  using agent::daemon::DialBackoff;
  using Time = std::chrono::steady_clock::time_point;
  const Time now = Time(std::chrono::hours(1));
  auto peer = [&](int n, bool proven = false) {
    fleet::NodeId::Bytes b{};
    b[0] = static_cast<std::uint8_t>(n);
    fleet::DialTarget out{fleet::NodeId::from_bytes(b), "10.0.0.2", std::nullopt, now};
    out.seen_where_proven = proven;
    return out;
  };
  const int flooded = 63;
  const struct {
    const char* what;
    int place;  // the returning peer's id among the flood's 1..63
    bool proven;
    std::chrono::seconds tried;  // its last try, before now
    bool due;
  } cases[] = {
      {"last in id order, tried longest ago", flooded + 1, false, 60s, true},
      {"first in id order, tried longest ago", 0, false, 60s, true},
      {"last in id order, tried as recently as most", flooded + 1, false, 6s, false},
      {"last in id order, seen where it proved itself", flooded + 1, true, 5s, true},
  };
  for (const auto& c : cases) {
    DialBackoff backoff(5s, 600s);
    std::vector<fleet::DialTarget> all;
    for (int n = 0; n <= flooded + 1; ++n) {
      const bool returning = n == c.place;
      if (!returning && (n == 0 || n == flooded + 1)) continue;
      all.push_back(peer(n, returning && c.proven));
      // The flood's last tries 5 to 10 s ago (as the budget spreads them).
      const auto tried = returning ? now - c.tried : now - 5s - std::chrono::milliseconds(80 * n);
      auto before = peer(n);
      before.seen_at = tried - 1ms;
      for (int i = 0; i < 8; ++i) backoff.failed(before, tried - 1ms);  // pauses at their longest
    }
    const std::vector<bool> due = backoff.due(all, now);
    // Beside the budget, a share is kept for sightings where the peer proved itself.
    EXPECT_EQ(std::count(due.begin(), due.end(), true), static_cast<long>(DialBackoff::kSightedTries + c.proven))
        << c.what;
    const auto at = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.node == peer(c.place).node; });
    EXPECT_EQ(due[static_cast<std::size_t>(at - all.begin())], c.due) << c.what;
  }
}

// A peer that calls this node while a try of it is under way (from the new address that try
// knew nothing of) is dialled again at once when that try fails, not after a pause; a call
// before the try began does not spare the pause of its failure.
TEST(FleetDialler, ACallDuringAFailingTryEndsItsPause) {
  using agent::daemon::DialBackoff;
  const auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const fleet::DialTarget peer{fleet::NodeId::from_bytes(fleet::NodeId::Bytes{7}), "10.0.0.2", std::nullopt,
                               std::nullopt};
  for (bool during : {true, false}) {
    DialBackoff backoff(5s, 600s);
    int woken = 0;
    backoff.watch([&] { ++woken; });
    for (int i = 0; i < 3; ++i) backoff.failed(peer, t);  // 20 s to wait
    if (!during) backoff.heard_from(peer.node);
    const auto tried = during ? t + 20s : t + 1s;  // its pause over, or called
    ASSERT_TRUE(backoff.due(peer, tried)) << during;
    if (during) backoff.heard_from(peer.node);
    // The try stops looking where the peer used to be.
    EXPECT_EQ(backoff.called_meanwhile(peer.node), during) << during;
    const int before = woken;
    backoff.failed(peer, tried + 3s);
    EXPECT_EQ(backoff.due(peer, tried + 3s), during) << during;
    EXPECT_EQ(woken - before, during ? 1 : 0) << during;
  }
}

TEST(FleetDialler, AQuietSpellEndsWhenAPeerIsDueOrWhatThePassDialsFromChanges) {
  using agent::daemon::DialBackoff;
  DialBackoff backoff(5s, 40s);
  const fleet::DialTarget peer{fleet::NodeId::from_bytes(fleet::NodeId::Bytes{1}), "10.0.0.2", std::nullopt,
                               std::nullopt};
  const fleet::DialTarget unpinned{fleet::NodeId::from_bytes(fleet::NodeId::Bytes{2}), "10.0.0.3",
                                   std::nullopt, std::nullopt};
  const auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto pins = std::make_shared<int>(0);
  // A peer that failed long ago, since unpinned, is past its pause; it does not end the spell.
  backoff.failed(unpinned, t - 1min);
  backoff.failed(peer, t);
  backoff.quiet(pins, 7, t);
  EXPECT_TRUE(backoff.still_quiet(pins.get(), 7, t + 4s));
  EXPECT_FALSE(backoff.still_quiet(pins.get(), 7, t + 5s));  // the peer's pause is over
  // Discovery saw something: no sighting brings a try forward within 5 s of the last, so only
  // once that much has passed does it end the spell.
  backoff.failed(peer, t);
  backoff.failed(peer, t);  // 20 s to wait
  backoff.quiet(pins, 7, t);
  EXPECT_EQ(backoff.deaf_until(t + 1s), t + 5s);
  EXPECT_TRUE(backoff.still_quiet(pins.get(), 8, t + 4s));
  EXPECT_FALSE(backoff.still_quiet(pins.get(), 8, t + 5s));
  EXPECT_TRUE(backoff.still_quiet(pins.get(), 7, t + 19s));
  auto other = std::make_shared<int>(0);
  EXPECT_FALSE(backoff.still_quiet(other.get(), 7, t + 1s));  // the pins changed
  backoff.answered(peer.node);
  EXPECT_FALSE(backoff.still_quiet(pins.get(), 7, t + 1s));

  // Peers that failed moments apart end one spell together; one due much later does not.
  const fleet::DialTarget moments{fleet::NodeId::from_bytes(fleet::NodeId::Bytes{3}), "10.0.0.4", std::nullopt,
                                  std::nullopt};
  const fleet::DialTarget later{fleet::NodeId::from_bytes(fleet::NodeId::Bytes{4}), "10.0.0.5", std::nullopt,
                                std::nullopt};
  backoff.failed(peer, t);
  backoff.failed(moments, t + 300ms);
  backoff.failed(later, t + 3s);
  backoff.quiet(pins, 7, t + 1s);
  EXPECT_EQ(backoff.quiet_until(), t + 5300ms);

  // A waiting peer that calls this node ends its pause and the spell, and wakes the dialler;
  // a call from one not waiting changes nothing.
  int woken = 0;
  backoff.watch([&] { ++woken; });
  backoff.heard_from(fleet::NodeId::from_bytes(fleet::NodeId::Bytes{9}));
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(backoff.still_quiet(pins.get(), 7, t + 2s));
  backoff.heard_from(later.node);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(backoff.still_quiet(pins.get(), 7, t + 2s));
  EXPECT_TRUE(backoff.due(later, t + 2s));
  EXPECT_FALSE(backoff.due(peer, t + 2s));

  // A link of this node that comes back ends every pause and the spell, and wakes the
  // dialler; with nobody paused it wakes nobody.
  backoff.quiet(pins, 7, t + 2s);
  ASSERT_TRUE(backoff.still_quiet(pins.get(), 7, t + 2s));
  backoff.links_changed();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(backoff.still_quiet(pins.get(), 7, t + 2s));
  EXPECT_TRUE(backoff.due(peer, t + 2s));
  EXPECT_TRUE(backoff.due(moments, t + 2s));
  backoff.links_changed();
  EXPECT_EQ(woken, 2);
}

// However many beacons name a silent peer, they bring its next try forward to no sooner than
// the first pause after the last one dialled, and only once per pause. Its handshake runs out
// after 2 s, so that the pause outlasts the try.
TEST(FleetDialler, APeerThatDoesNotAnswerIsLeftAloneUntilItsPauseEndsOrASightingBringsItForward) {
  Dialling d;
  Machine mute_one("mute");
  Mute mute;
  pin(d.alpha, mute_one, false, "127.0.0.1:" + std::to_string(mute.port()));
  discovery::Beacon seen{.id = mute_one.id()};  // announces no address: only that it is there
  seen.name = fleet::DisplayName("mute");
  auto sighted = [&] {
    std::this_thread::sleep_for(2ms);  // a sighting of a later instant
    d.alpha.fleet->observe(seen);
  };
  DiallerInputs in = d.inputs(testsupport::free_port());
  in.limits.handshake = 2s;
  // No pass moves the clock past its try's end, however slowly it finishes after it.
  const auto within = 2500ms;

  d.pass(in, within);  // its handshake runs out of time
  EXPECT_EQ(mute.connections(), 1u);
  d.pass(in, within);  // at once again: not dialled
  EXPECT_EQ(mute.connections(), 1u);
  // A peer pinned meanwhile is dialled at the next pass, though the silent one still waits.
  Machine beta("beta");
  pin(beta, d.alpha);
  pin(d.alpha, beta, false, "127.0.0.1:" + std::to_string(d.listen(beta)));
  d.pass(in, within);
  EXPECT_EQ(d.alpha.fleet->reports().count(beta.id()), 1u);
  EXPECT_EQ(mute.connections(), 1u);
  d.clock->advance(5s);
  d.pass(in, within);
  EXPECT_EQ(mute.connections(), 2u);
  // Now 10 s to wait. Seen again at once: not before 5 s have passed since the last dial.
  for (int i = 0; i < 3; ++i) {
    sighted();
    d.pass(in, within);
  }
  EXPECT_EQ(mute.connections(), 2u);
  d.clock->advance(5s);
  d.pass(in, within);
  EXPECT_EQ(mute.connections(), 3u);
  // That try failed too: 20 s to wait, and no sighting since, so 5 s later it still waits.
  d.clock->advance(5s);
  d.pass(in, within);
  EXPECT_EQ(mute.connections(), 3u);
  sighted();
  d.pass(in, within);
  EXPECT_EQ(mute.connections(), 4u);
  // The page hears of the silent peer only when its failures change how its row stands.
  for (const auto& id : d.announced()) {
    if (id != beta.id()) {
      EXPECT_EQ(id, mute_one.id());
    }
  }
}

// An address that fails, answers as another node or says nothing is followed in the same pass
// by the next place the peer proved itself (here where it called from), and the peer is
// reached there and remembered there.
// Where it was last answers as another, takes the connection and says nothing, refuses it,
// or lets it go unanswered: the pass reaches it where else it proved itself, and sooner than
// the first address's limits (the fake clock never reaches them).
TEST(FleetDialler, APeerNotWhereItWasLastIsReachedInTheSamePassWhereElseItProvedItself) {
  enum class Wrong { Impostor, Silent, Closed, Unanswered };
  for (Wrong wrong : {Wrong::Impostor, Wrong::Silent, Wrong::Closed, Wrong::Unanswered}) {
    Dialling d;
    Machine beta("beta"), other("other");
    Mute mute;
    testsupport::Swamped swamped;
    pin(beta, d.alpha);
    const std::uint16_t port = d.listen(beta);
    std::uint16_t wrong_port = testsupport::free_port();
    if (wrong == Wrong::Impostor) wrong_port = d.listen(other);
    if (wrong == Wrong::Silent) wrong_port = mute.port();
    if (wrong == Wrong::Unanswered) wrong_port = swamped.port();
    pin(d.alpha, beta, false, "127.0.0.1:" + std::to_string(wrong_port));
    d.alpha.fleet->called_from(beta.id(), boost::asio::ip::make_address("127.0.0.1"));
    const peer::link::Deadlines limits;
    d.pass(d.inputs(port), std::min(limits.connect, limits.handshake) - 1s);
    const int c = static_cast<int>(wrong);
    EXPECT_EQ(d.alpha.fleet->reports().count(beta.id()), 1u) << c;
    EXPECT_EQ(d.announced(), std::vector<fleet::NodeId>{beta.id()}) << c;
    auto pins = d.alpha.node.pins.load();
    ASSERT_TRUE(pins.ok());
    EXPECT_EQ(pins->at(beta.id()).last_address, std::optional<std::string>("127.0.0.1")) << c;
    if (wrong == Wrong::Silent) {
      EXPECT_EQ(mute.connections(), 1u);
    }
  }
}

// A try whose first address goes unanswered dials the next beside it: a sighting brings the
// try after it forward a first period after that last dial, neither sooner (two tries' dials
// within one period) nor only a period after the unanswered address's connect limit.
TEST(FleetDialler, ASightingBringsATryForwardAPeriodAfterItsLastAddressWasDialled) {
  Dialling d;
  Machine beta("beta");
  Mute mute;
  testsupport::Swamped swamped;
  pin(d.alpha, beta, false, "127.0.0.1:" + std::to_string(swamped.port()));
  d.alpha.fleet->called_from(beta.id(), boost::asio::ip::make_address("127.0.0.1"));
  DiallerInputs in = d.inputs(mute.port());
  in.limits.handshake = 1s;
  // The silent address is dialled a quarter second in, within the clock's step before it is
  // seen; the swamped one gives up 5 s in.
  const auto start = d.clock->now();
  std::optional<runtime::Clock::duration> silent_dialled;
  d.pass(in, 7s, [&] {
    if (!silent_dialled && mute.connections() > 0) silent_dialled = d.clock->now() - start;
  });
  ASSERT_TRUE(silent_dialled.has_value());
  discovery::Beacon seen{.id = beta.id()};
  seen.name = fleet::DisplayName("beta");
  d.alpha.fleet->observe(seen);
  auto due_after = [&](runtime::Clock::duration after) {
    auto targets = d.alpha.fleet->dialable_peers();
    return targets.ok() && targets->size() == 1 && in.backoff->due(targets->front(), start + after);
  };
  EXPECT_FALSE(due_after(*silent_dialled + 4850ms));
  EXPECT_TRUE(due_after(*silent_dialled + 5050ms));
}

// A sighting never names loopback, so the tests of what a pass makes of announcements run in a
// network namespace of their own, where this address is this machine's.
constexpr const char* kAnnouncedHere = "10.77.0.1";

// `m` announced at `kAnnouncedHere` and `port` by a source of its own, `n`, heard after the one before.
void announced_from(Dialling& d, const Machine& m, int n, std::uint16_t port) {
  discovery::Beacon b{.id = m.id()};
  b.name = fleet::DisplayName(m.name);
  b.addresses = {boost::asio::ip::make_address(kAnnouncedHere)};
  b.port = port;
  b.source = boost::asio::ip::make_address("10.77.9." + std::to_string(n + 1));
  std::this_thread::sleep_for(2ms);
  d.alpha.fleet->observe(b);
}

// Where each of the pinned peer's candidates is dialled, in the order the next pass takes them.
std::vector<std::string> next_pass_order(Dialling& d) {
  std::vector<std::string> out;
  auto targets = d.alpha.fleet->dialable_peers();
  if (!targets.ok() || targets->size() != 1) return out;
  auto text = [](const std::string& address, std::optional<std::uint16_t> port) {
    return address + ":" + (port ? std::to_string(*port) : "-");
  };
  out.push_back(text(targets->front().address, targets->front().port));
  for (const fleet::DialAt& at : targets->front().fallbacks) out.push_back(text(at.address, at.port));
  return out;
}

// Runs `body` inside `net`'s first namespace, with a beta that alpha and it pin, beta at no
// address: only the announcements say where it is.
void with_beta_pinned_in(const testsupport::NetnsPair& net, const std::function<void(Dialling&, Machine&)>& body) {
  ASSERT_TRUE(testsupport::NetnsPair::run_in(net.a(), [&] {
    Dialling d;
    Machine beta("beta");
    pin(beta, d.alpha);
    pin(d.alpha, beta);
    body(d, beta);
  }));
}

// A peer announced from more sources than a pass dials, its own the oldest: the first pass
// finds nobody at the newest, and those give way, so the second reaches it.
TEST(FleetDialler, AnAnnouncementWhereADialFoundNobodyGivesWayToThoseNotTriedYet) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  with_beta_pinned_in(net, [](Dialling& d, Machine& beta) {
    announced_from(d, beta, 0, d.listen(beta, kAnnouncedHere));
    for (int n = 1; n <= static_cast<int>(fleet::kAnnouncedDialled); ++n)
      announced_from(d, beta, n, testsupport::free_port());
    const DiallerInputs in = d.inputs(testsupport::free_port());
    d.pass(in);
    ASSERT_EQ(d.alpha.fleet->reports().count(beta.id()), 0u) << "a pass dialled more announcements than it may";
    d.clock->advance(5s);  // its pause
    d.pass(in);
    EXPECT_EQ(d.alpha.fleet->reports().count(beta.id()), 1u) << "the second pass dialled the same announcements";
  });
}

// The newest announcement leaves its dial unanswered, the next refuses it, and the oldest, the
// peer's, answers: the unanswered dial, cancelled once the peer answered, found nothing out,
// and its announcement is still the newest not tried yet, first of the next pass (all name the
// address where the peer proved itself), and not behind the refused one.
TEST(FleetDialler, ADialCancelledByAnotherAddressAnsweringLeavesItsAnnouncementUntried) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  with_beta_pinned_in(net, [](Dialling& d, Machine& beta) {
    testsupport::Swamped swamped(kAnnouncedHere);
    const std::uint16_t port = d.listen(beta, kAnnouncedHere), closed = testsupport::free_port();
    announced_from(d, beta, 0, port);
    announced_from(d, beta, 1, closed);
    announced_from(d, beta, 2, swamped.port());
    DiallerInputs in = d.inputs(testsupport::free_port());
    in.limits.connect = 1h;  // the unanswered dial ends only when it is cancelled
    d.pass(in);
    ASSERT_EQ(d.alpha.fleet->reports().count(beta.id()), 1u);
    const std::string here = kAnnouncedHere;
    EXPECT_EQ(next_pass_order(d), (std::vector<std::string>{here + ":" + std::to_string(swamped.port()),
                                                             here + ":" + std::to_string(port),
                                                             here + ":" + std::to_string(closed)}));
  });
}

TEST(FleetDialler, ANodeThatTrustsNobodySetsNoTimerAndDialsOnceAPeerIsPinned) {
  Dialling d;
  Machine mute_one("mute");
  Mute mute;
  discovery::Beacon seen{.id = mute_one.id()};  // seen, but not trusted: nobody to dial
  seen.name = fleet::DisplayName("mute");
  seen.addresses = {boost::asio::ip::make_address("10.255.0.1")};
  seen.port = mute.port();
  d.alpha.fleet->observe(seen);
  ASSERT_TRUE(d.alpha.node.pins.current().ok());  // as start-up reads them before the dialler runs

  runtime::spawn(d.rt.executor(), "dialler", agent::daemon::fleet_dialler(d.inputs(testsupport::free_port())));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.clock->sleepers(), 0u);
  EXPECT_EQ(mute.connections(), 0u);

  pin(d.alpha, mute_one, false, "127.0.0.1:" + std::to_string(mute.port()));  // what a pairing here writes
  ASSERT_TRUE(eventually([&] { return d.clock->sleepers() > 0; }));  // awake, waiting for its period
  d.clock->advance(5s);
  EXPECT_TRUE(eventually([&] { return mute.connections() == 1u; }));
}

// While every peer waits out its pause the dialler sleeps until the first pause ends, whatever
// its period, and a sighting wakes it at once.
TEST(FleetDialler, WhileEveryPeerWaitsTheDiallerSleepsUntilAPauseEndsOrDiscoverySeesAPeer) {
  Dialling d;
  Machine mute_one("mute");
  Mute mute;
  pin(d.alpha, mute_one, false, "127.0.0.1:" + std::to_string(mute.port()));
  DiallerInputs in = d.inputs(testsupport::free_port());
  in.period = 1h;  // only the pause and the sighting can wake it in this test
  in.limits.handshake = 2s;  // each try ends 2 s after it began
  auto backoff = in.backoff;
  runtime::spawn(d.rt.executor(), "dialler", agent::daemon::fleet_dialler(in));

  // The first pass dials at once; the clock moves only while its handshake waits.
  ASSERT_TRUE(eventually([&] { return mute.connections() == 1u; }));
  ASSERT_TRUE(eventually([&] {
    if (backoff->quiet_until()) return true;
    if (d.clock->sleepers() > 0) d.clock->advance(100ms);
    return false;
  }));
  const auto paused_until = *backoff->quiet_until();
  d.clock->advance(paused_until - d.clock->now() - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mute.connections(), 1u);
  d.clock->advance(1s);  // the pause is over
  EXPECT_TRUE(eventually([&] { return mute.connections() == 2u; }));

  // Failed twice, it now waits 10 s from the end of its last try; discovery seeing it again
  // brings that forward to 5 s after that try dialled (3 s after it ended), and no sooner.
  ASSERT_TRUE(eventually([&] {
    if (backoff->quiet_until() > paused_until) return true;
    if (d.clock->sleepers() > 0) d.clock->advance(100ms);
    return false;
  }));
  const auto ten_after = *backoff->quiet_until();
  discovery::Beacon seen{.id = mute_one.id()};
  seen.name = fleet::DisplayName("mute");
  d.alpha.fleet->observe(seen);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mute.connections(), 2u);
  d.clock->advance(ten_after - 8s - d.clock->now());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mute.connections(), 2u);
  d.clock->advance(1500ms);
  EXPECT_TRUE(eventually([&] { return mute.connections() == 3u; }));
}

}  // namespace
