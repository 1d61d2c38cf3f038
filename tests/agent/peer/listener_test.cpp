// The peer listener in process, over real TLS on loopback: what it prints about its port,
// how it treats callers that say nothing or open wrongly, how many unproved connections it
// holds, and a pinned peer served under the grant of its pin, read from peers.json off the
// I/O workers with a time limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "peer_fixture.hpp"
#include "../daemon/churn.hpp"
#include "held_pool.hpp"

#include <gtest/gtest.h>

#include "../browser/channel.hpp"
#include "agent/browser/session/ops/for_peer.hpp"
#include "agent/runtime/heap.hpp"

namespace {

using namespace peerfixture;
using agent::daemon::bind_failure_text;
using agent::daemon::next_backoff;
using msg::control::ControlRep;
using msg::control::ControlReq;

constexpr const char* kRetry =
    "peer channel: retrying every 5s until it is free; this agent cannot accept peers until then\n";

TEST(PeerListener, BindFailuresAreWordedByTheirKind) {
  const std::string consequence =
      "other machines will not be able to reach this one, and this one cannot be added to a fleet";
  struct Case {
    int err;
    std::string first;
  };
  const Case cases[] = {
      {EACCES, "peer channel disabled: not allowed to bind 34334 (Permission denied (os error 13)) \u2014 " + consequence +
                   ".\n\nA sandbox or a local policy is refusing the port, not another process: nothing here needs "
                   "privileges, so this is the environment rather than the fleet.\n"},
      {EADDRINUSE, "peer channel disabled: 34334 is already in use \u2014 " + consequence +
                       ".\n\nThe peer port is the same for every agent, so this is almost always another `corvanectl "
                       "agent` already running here; `corvanectl agent status` will say. Stop that one, or leave it "
                       "running and use it \u2014 two agents on one machine only ever gives you the one that got the "
                       "port.\n"},
      {EADDRNOTAVAIL, "peer channel disabled: could not bind 34334: Cannot assign requested address (os error 99) \u2014 " +
                          consequence + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bind_failure_text(std::error_code(c.err, std::generic_category()), 34334), c.first + kRetry) << c.err;
}

TEST(PeerListener, AcceptErrorsBackOffDoublingToASecondAndStartOverAfterASuccess) {
  std::vector<std::uint64_t> pauses;
  std::uint64_t ms = 0;
  for (int i = 0; i < 10; ++i) pauses.push_back(ms = next_backoff(ms));
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  EXPECT_EQ(next_backoff(0), 10u);  // a success resets the pause to 0
}

TEST(PeerListener, APortHeldAtStartIsReportedOnceAndBoundWhenFreed) {
  Output out;
  runtime::Runtime rt(2);
  Machine alpha("alpha");
  std::uint16_t port = 0;
  auto accepting = runtime::Watch<std::uint16_t>::make(0);
  {
    testsupport::Listener holder;  // takes the port on loopback first
    port = holder.port();
    auto inputs = alpha.listener_inputs(port);
    inputs.accepting = accepting;
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(std::move(inputs)));
    const std::string refused = "peer channel disabled: " + std::to_string(port) + " is already in use";
    ASSERT_TRUE(eventually([&] { return out.text().find(kRetry) != std::string::npos; })) << out.text();
    // Several more attempts fail (every 100 ms here) without a word.
    std::this_thread::sleep_for(500ms);
    const std::string text = out.text();
    EXPECT_TRUE(text.starts_with(refused)) << text;
    EXPECT_EQ(text.find(refused, 1), std::string::npos) << text;
    EXPECT_EQ(accepting.get(), 0);
  }
  const std::string recovered = "peer channel on 127.0.0.1:" + std::to_string(port) + " (recovered)\n";
  ASSERT_TRUE(eventually([&] { return out.text().ends_with(recovered); })) << out.text();
  EXPECT_EQ(accepting.get(), port);
  rt.shutdown();
}

// A raw TCP connection that sends nothing, from `source` (any loopback address) when given.
class Silent {
 public:
  explicit Silent(std::uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Silent() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Whether the far end closed it (waiting at most 20 s).
  bool closed_by_far_end() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whether the far end has closed it by now.
  bool closed_now() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whether the far end closes it within `limit`: a listener that stopped accepting leaves it
  // waiting, and the test fails then rather than after the read's own 20 s.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && closed_by_far_end();
  }
  bool say(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Whether it is still open right now.
  bool open_now() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Served {
  Output out;
  runtime::Runtime rt{4};
  Machine alpha{"alpha", "NVIDIA GB10"};
  Machine beta{"beta"};
  std::uint16_t port = testsupport::free_port();
  // Whom the listener told the dialler it heard from.
  struct Heard {
    std::mutex mu;
    std::vector<fleet::NodeId> ids;
    std::vector<fleet::NodeId> now() {
      std::lock_guard lock(mu);
      return ids;
    }
  };
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();

  explicit Served(std::function<void(agent::daemon::ListenerInputs&)> tune = {}) {
    pin(alpha, beta);
    pin(beta, alpha);
    auto deps = std::make_shared<session::ops::LaunchDeps>();
    deps->registries = std::make_shared<const registry::RegistrySet>(browsertest::test_registries());
    deps->jobs = control::Jobs{&rt.blocking(), runtime::std_clock(), {}};
    alpha.shared->control = [deps](msg::control::ControlReq req) { return session::ops::for_peer(deps, std::move(req)); };
    alpha.shared->heard_from = [heard = heard](const fleet::NodeId& id) {
      std::lock_guard lock(heard->mu);
      heard->ids.push_back(id);
    };
    auto in = alpha.listener_inputs(port);
    in.pool = &rt.blocking();
    if (tune) tune(in);
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(std::move(in)));
    const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_TRUE(eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
  }
  ~Served() { rt.shutdown(); }

  // Beta's TLS link to alpha.
  peer::link::Link dial() {
    auto link = rt.block_on(peer::link::dial(beta.node.pins, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                             *beta.identity, alpha.id(), *runtime::std_clock()));
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().alternate());
    return link.ok() ? std::move(link).value() : nullptr;
  }
  peer::link::PeerIntro introduce(peer::link::TlsStream& s) {
    auto got = rt.block_on(peer::link::introduce(s, tcp::endpoint(), intro("beta"), {}, *runtime::std_clock()));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().alternate());
    return got.ok() ? std::move(got).value() : peer::link::PeerIntro{};
  }
  base::Result<PeerFrame> exchange(peer::link::TlsStream& s, const PeerFrame& frame) {
    auto sent = rt.block_on(peer::wire::write_frame(s, frame));
    if (!sent) return base::fail(std::move(sent).error());
    return rt.block_on(peer::wire::read_frame(s));
  }
};

// Beta's link to alpha, or nothing when alpha turned it away.
peer::link::Link rt_dial_quietly(Served& s) {
  auto link = s.rt.block_on(peer::link::dial(s.beta.node.pins,
                                             tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.port),
                                             *s.beta.identity, s.alpha.id(), *runtime::std_clock()));
  return link.ok() ? std::move(link).value() : nullptr;
}

class FixedVitals final : public fleet::vitals::VitalsSource {
 public:
  explicit FixedVitals(std::atomic<int>* calls = nullptr) : calls_(calls) {}
  fleet::node::NodeVitals vitals() override {
    if (calls_) ++*calls_;
    fleet::node::NodeVitals v;
    v.agent_uptime_s = 42;
    return v;
  }

 private:
  std::atomic<int>* calls_;
};

TEST(PeerListener, APinnedPeerIsIntroducedThenServedUnderTheGrantReadForEachRequest) {
  Served s;
  std::atomic<int> probes{0};
  s.alpha.fleet->with_vitals(std::make_unique<FixedVitals>(&probes));
  s.alpha.fleet->vitals_sampler()->sample();
  auto link = s.dial();
  ASSERT_TRUE(link);
  auto hello = s.introduce(*link);
  EXPECT_EQ(hello.name, "alpha");
  EXPECT_EQ(hello.accelerator, "NVIDIA GB10");  // what its beacon advertises too
  EXPECT_EQ(hello.level(), 3u);
  // Beta is up: the dialler hears of it, and need not wait out a pause to reach it.
  EXPECT_TRUE(eventually([&] { return s.heard->now() == std::vector<fleet::NodeId>{s.beta.id()}; }));
  // Its pin names no address and discovery never saw it: it is dialled where it called from.
  EXPECT_EQ(s.alpha.fleet->control_address(s.beta.id()), "127.0.0.1");
  ASSERT_TRUE(hello.vouched.has_value());
  ASSERT_EQ(hello.vouched->size(), 1u);  // alpha vouches for its one pin, unreached so far
  EXPECT_EQ(hello.vouched->front().node, s.beta.id());
  EXPECT_FALSE(hello.vouched->front().reachable);
  auto vitals = s.rt.block_on(peer::wire::read_frame(*link));
  ASSERT_TRUE(vitals.ok());
  ASSERT_TRUE(std::holds_alternative<PeerFrame::Vitals>(vitals->v)) << *vitals;
  EXPECT_EQ(std::get<PeerFrame::Vitals>(vitals->v).vitals.agent_uptime_s, 42u);
  // The introduction sent the sampler's latest: it started no probe of its own, so a slow
  // `nvidia-smi` cannot hold it up.
  EXPECT_EQ(probes, 1);

  const auto a = s.alpha.id().short_form();
  const auto b = s.beta.id().short_form();
  auto refused = s.exchange(*link, PeerFrame{PeerFrame::Control{ControlReq{ControlReq::ListRecipes{}}}});
  ASSERT_TRUE(refused.ok()) << refused.error().alternate();
  using E = msg::error::AgentError;
  const PeerFrame want{PeerFrame::ControlReply{ControlRep{ControlRep::Refused{
      s.alpha.id(), E{E::ControlRefused{s.alpha.id(), b + " is paired with " + a +
                                                          " but not granted control of it. Run `corvanectl peer "
                                                          "grant-control " +
                                                          b + "` ON " + a + " to allow it."}}}}}};
  EXPECT_EQ(*refused, want) << *refused;

  // Granted from the command line while the connection stays open: the next request is served.
  ASSERT_TRUE(s.alpha.node.pins.set_controller(s.beta.id(), true).ok());
  auto listed = s.exchange(*link, PeerFrame{PeerFrame::Control{ControlReq{ControlReq::ListRecipes{}}}});
  ASSERT_TRUE(listed.ok()) << listed.error().alternate();
  const auto* reply = std::get_if<PeerFrame::ControlReply>(&listed->v);
  ASSERT_NE(reply, nullptr) << *listed;
  const auto* recipes = std::get_if<ControlRep::Recipes>(&reply->rep.v);
  ASSERT_NE(recipes, nullptr) << *listed;
  EXPECT_FALSE(recipes->recipes.empty());

  // Unpinned again: refused with the other sentence, still on the same connection.
  ASSERT_TRUE(s.alpha.node.pins.remove(s.beta.id()).ok());
  auto unpinned = s.exchange(*link, PeerFrame{PeerFrame::Control{ControlReq{ControlReq::Status{}}}});
  ASSERT_TRUE(unpinned.ok());
  EXPECT_EQ(*unpinned, (PeerFrame{PeerFrame::ControlReply{ControlRep{ControlRep::Refused{
                           s.alpha.id(), E{E::ControlRefused{s.alpha.id(), b + " is not paired with this machine"}}}}}}))
      << *unpinned;
}

TEST(PeerListener, BadOpeningsAndUnexpectedFramesEndTheConnectionWithoutAReply) {
  Served s([](agent::daemon::ListenerInputs& in) { in.limits.first_frame = 300ms; });
  fleet::node::NodeVitals v;
  PeerFrame::Hello version_two{2, "beta", true, "", "Linux", {}, 3, std::nullopt};
  std::vector<std::pair<std::string, std::optional<PeerFrame>>> openings;
  openings.emplace_back("vitals first", PeerFrame{PeerFrame::Vitals{v}});
  openings.emplace_back("hello version 2", PeerFrame{version_two});
  openings.emplace_back("nothing at all", std::nullopt);
  for (const auto& [what, frame] : openings) {
    auto link = s.dial();
    ASSERT_TRUE(link);
    if (frame) {
      ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, *frame)).ok()) << what;
    }
    auto got = s.rt.block_on(peer::wire::read_frame(*link));
    ASSERT_FALSE(got.ok()) << what << ": " << *got;
    EXPECT_EQ(got.error().alternate(), "reading a peer frame length: early eof") << what;
  }
  EXPECT_TRUE(s.heard->now().empty());  // none of them introduced itself
  // After the introductions, frames a peer never sends end the connection quietly too.
  std::vector<PeerFrame> unexpected;
  unexpected.push_back(PeerFrame{PeerFrame::Vitals{v}});
  unexpected.push_back(PeerFrame{PeerFrame::Hello{}});
  unexpected.push_back(PeerFrame{PeerFrame::ControlReply{ControlRep{ControlRep::Status{}}}});
  for (const PeerFrame& frame : unexpected) {
    auto link = s.dial();
    ASSERT_TRUE(link);
    s.introduce(*link);
    auto got = s.exchange(*link, frame);
    ASSERT_FALSE(got.ok()) << *got;
  }
}

TEST(PeerListener, RankFramesWithoutARankHostAndBenchFramesWithoutTheGrantAreRefused) {
  Served s;
  auto link = s.dial();
  ASSERT_TRUE(link);
  s.introduce(*link);
  auto aborted = s.exchange(*link, PeerFrame{PeerFrame::Abort{"e1"}});
  ASSERT_TRUE(aborted.ok());
  EXPECT_EQ(*aborted, PeerFrame{PeerFrame::Aborted{"e1"}});
  auto alive = s.exchange(*link, PeerFrame{PeerFrame::IsRankAlive{"c1"}});
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(*alive, (PeerFrame{PeerFrame::RankLiveness{"c1", false}}));
  auto committed = s.exchange(*link, PeerFrame{PeerFrame::Commit{"e1"}});
  ASSERT_TRUE(committed.ok());
  EXPECT_TRUE(std::holds_alternative<PeerFrame::RankRefused>(committed->v)) << *committed;
  auto bench = s.exchange(*link, PeerFrame{PeerFrame::Bench{msg::bench::BenchReq{msg::bench::BenchReq::Status{}}}});
  ASSERT_TRUE(bench.ok());
  const auto* rep = std::get_if<PeerFrame::BenchReply>(&bench->v);
  ASSERT_NE(rep, nullptr) << *bench;
  EXPECT_TRUE(std::holds_alternative<msg::bench::BenchRep::Refused>(rep->rep.v)) << *bench;
}

TEST(PeerListener, SilentCallersAndIdlePeersAreClosedWhileOthersAreServed) {
  Served s([](agent::daemon::ListenerInputs& in) { in.limits.handshake = 300ms; });
  s.alpha.shared->limits.idle = 300ms;
  Silent silent(s.port);
  ASSERT_TRUE(silent.connected());
  // Another caller is served meanwhile.
  auto link = s.dial();
  ASSERT_TRUE(link);
  s.introduce(*link);
  EXPECT_TRUE(silent.closed_by_far_end());
  // The introduced peer that then says nothing is let go too.
  auto got = s.rt.block_on(peer::wire::read_frame(*link));
  EXPECT_FALSE(got.ok());
}

TEST(PeerListener, ConnectionsThatHaveProvedNothingAreCappedAndTheCapFreesAsTheyEnd) {
  Served s([](agent::daemon::ListenerInputs& in) { in.limits.unauthenticated = 2; });
  auto first = std::make_unique<Silent>(s.port);
  Silent second(s.port);
  Silent third(s.port);
  ASSERT_TRUE(first->connected() && second.connected() && third.connected());
  // The third is turned away at once; the two before it wait for their handshakes (10 s).
  EXPECT_TRUE(third.closed_by_far_end());
  EXPECT_TRUE(first->open_now());
  EXPECT_TRUE(second.open_now());
  // A pinned peer gets through again once one of them has gone.
  first.reset();
  bool through = eventually([&] {
    auto link = rt_dial_quietly(s);
    return link != nullptr;
  });
  EXPECT_TRUE(through);
}

// One host holding silent connections open cannot take the slots of everyone else: it keeps
// its own share, and a pinned peer (from another address) is served all the while.
TEST(PeerListener, OneAddressFloodingKeepsOnlyItsShareAndAPinnedPeerIsStillServed) {
  Served s;  // 64 unproved connections at most, 8 from one address
  std::vector<std::unique_ptr<Silent>> flood;
  for (int i = 0; i < 70; ++i) {
    flood.push_back(std::make_unique<Silent>(s.port, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected());
  }
  auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : flood) n += c->closed_now() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closed() == 70u - 8u; })) << closed();
  for (int i = 0; i < 5; ++i) {
    auto link = s.dial();
    ASSERT_TRUE(link) << "try " << i;
    EXPECT_EQ(s.introduce(*link).name, "alpha");
  }
  // The flood still holds its share meanwhile.
  EXPECT_EQ(closed(), 70u - 8u);
}

// One host can take many addresses and hold every slot fairly, one silent connection on each;
// a pinned peer calling from where it last proved itself is served every time all the same.
TEST(PeerListener, StrangersHoldingEverySlotFromManyAddressesKeepOutNoPinnedPeerCallingFromItsProvenAddress) {
  for (int sources : {64, 128}) {
    // Their handshakes would free the slots at the limit: long enough to outlast the test.
    Served s([](agent::daemon::ListenerInputs& in) { in.limits.handshake = 60s; });
    pin(s.alpha, s.beta, false, "127.0.0.1");  // where the dialler last reached beta
    ASSERT_TRUE(s.alpha.node.pins.current().ok());
    std::vector<std::unique_ptr<Silent>> flood;
    std::vector<std::string> addresses;
    for (int i = 0; i < sources; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
    for (const auto& a : addresses) {
      flood.push_back(std::make_unique<Silent>(s.port, a.c_str()));
      ASSERT_TRUE(flood.back()->connected());
    }
    auto closed = [&] {
      std::size_t n = 0;
      for (auto& c : flood) n += c->closed_now() ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return closed() == static_cast<std::size_t>(sources - 64); })) << closed();
    for (int i = 0; i < 20; ++i) {
      auto link = s.dial();
      ASSERT_TRUE(link) << sources << " sources, try " << i;
      EXPECT_EQ(s.introduce(*link).name, "alpha");
    }
    EXPECT_EQ(closed(), static_cast<std::size_t>(sources - 64)) << "a stranger's slot was taken";
  }
}

// A pinned caller gives back its place among the unproved as soon as its key is proved:
// pinned peers that stay connected, more of them than that cap, are each served to the end.
TEST(PeerListener, PinnedCallersKeptOpenBeyondTheCapOnUnprovedConnectionsAreAllServed) {
  Served s([](agent::daemon::ListenerInputs& in) { in.limits.unauthenticated = 3; });
  std::vector<peer::link::Link> links;
  for (int i = 0; i < 10; ++i) {
    auto link = s.dial();
    ASSERT_TRUE(link) << "connection " << i;
    EXPECT_EQ(s.introduce(*link).name, "alpha") << "connection " << i;
    links.push_back(std::move(link));
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string exchange_id = "e" + std::to_string(i);
    auto aborted = s.exchange(*links[i], PeerFrame{PeerFrame::Abort{exchange_id}});
    ASSERT_TRUE(aborted.ok()) << "connection " << i << ": " << aborted.error().alternate();
    EXPECT_EQ(*aborted, PeerFrame{PeerFrame::Aborted{exchange_id}});
  }
}

// peers.json kept elsewhere behind a link: the watch on its directory never sees the target
// change, and still a grant revoked there is refused at the next request.
TEST(PeerListener, AGrantRevokedInTheTargetOfALinkedPinFileIsRefusedAtTheNextRequest) {
  Served s;
  const std::filesystem::path file = s.alpha.node.pins.path;
  const std::filesystem::path kept = file.parent_path() / "kept";
  std::filesystem::create_directory(kept);
  std::filesystem::rename(file, kept / identity::kPinsFile);
  std::filesystem::create_symlink(kept / identity::kPinsFile, file);
  const identity::PinStore target = identity::PinStore::in(kept);
  ASSERT_TRUE(target.set_controller(s.beta.id(), true).ok());
  // Both long written, so that no read parses again for their times alone.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (kept / identity::kPinsFile).c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  auto link = s.dial();
  ASSERT_TRUE(link);
  s.introduce(*link);
  const PeerFrame list{PeerFrame::Control{ControlReq{ControlReq::ListRecipes{}}}};
  auto listed = s.exchange(*link, list);
  ASSERT_TRUE(listed.ok()) << listed.error().alternate();
  const auto* reply = std::get_if<PeerFrame::ControlReply>(&listed->v);
  ASSERT_NE(reply, nullptr) << *listed;
  EXPECT_TRUE(std::holds_alternative<ControlRep::Recipes>(reply->rep.v)) << *listed;

  ASSERT_TRUE(target.set_controller(s.beta.id(), false).ok());
  auto refused = s.exchange(*link, list);
  ASSERT_TRUE(refused.ok()) << refused.error().alternate();
  reply = std::get_if<PeerFrame::ControlReply>(&refused->v);
  ASSERT_NE(reply, nullptr) << *refused;
  EXPECT_TRUE(std::holds_alternative<ControlRep::Refused>(reply->rep.v)) << *refused;
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

// Hosts that between them hold every slot with silent connections, each reopened as soon as
// it is closed, keep no pinned peer out: dialling from an address of its own it takes the
// place of one of theirs and is served every time. Ten addresses holding eight each, and one
// host holding one on each of 64 addresses, as fairly as can be. Each step gets three times
// what a second allows it: the sanitizers and the tests beside this one share the cores,
// and a peer kept out is never served at all.
TEST(PeerListener, AddressesHoldingEverySlotKeepNoPinnedPeerOut) {
  struct Flood {
    int addresses, per;
  };
  for (const Flood f : {Flood{10, 8}, Flood{64, 1}}) {
    Served s;  // 64 unproved connections at most, 8 from one address
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most_open{0};
    std::thread flood([&] {
      std::vector<std::string> sources;
      for (int a = 0; a < f.addresses; ++a) sources.push_back("127.0.1." + std::to_string(a + 2));
      std::vector<std::unique_ptr<Silent>> held(sources.size() * f.per);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && std::chrono::steady_clock::now() < until) {
        std::size_t open = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (!held[i] || held[i]->closed_now())
            held[i] = std::make_unique<Silent>(s.port, sources[i / f.per].c_str());
          else
            ++open;
        }
        most_open = std::max<std::size_t>(most_open, open);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    struct Joined {
      std::atomic<bool>& done;
      std::thread& flood;
      ~Joined() {
        done = true;
        flood.join();
      }
    } joined{done, flood};
    EXPECT_TRUE(eventually([&] { return most_open >= 64u; })) << most_open;
    const peer::link::Deadlines limits{.connect = 900ms, .handshake = 2100ms, .hello = 3s};
    for (int i = 0; i < 5; ++i) {
      auto link = s.rt.block_on(peer::link::dial(s.beta.node.pins,
                                                 tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.port),
                                                 *s.beta.identity, s.alpha.id(), *runtime::std_clock(), limits));
      ASSERT_TRUE(link.ok()) << f.addresses << " addresses, try " << i << ": " << link.error().alternate();
      auto got =
          s.rt.block_on(peer::link::introduce(**link, tcp::endpoint(), intro("beta"), {}, *runtime::std_clock(), limits));
      ASSERT_TRUE(got.ok()) << f.addresses << " addresses, try " << i << ": " << got.error().alternate();
      EXPECT_EQ(got->name, "alpha");
      std::this_thread::sleep_for(1s);
    }
  }
}

}  // namespace

void make_unreadable(const identity::PinStore& pins, bool unreadable) {
  // Writable by other accounts is a pin store the agent refuses to read.
  std::filesystem::permissions(pins.path, unreadable ? std::filesystem::perms(0666) : std::filesystem::perms(0600));
}

TEST(PeerListener, ControlIsRefusedWhileThePinsCannotBeReadOrTheirReadRunsOutOfTime) {
  Served s;
  ASSERT_TRUE(s.alpha.node.pins.set_controller(s.beta.id(), true).ok());
  auto link = s.dial();
  ASSERT_TRUE(link);
  s.introduce(*link);
  using E = msg::error::AgentError;
  const std::string sentence = "this agent's pin store could not be read; refusing control";
  const PeerFrame status{PeerFrame::Control{ControlReq{ControlReq::ListRecipes{}}}};
  const PeerFrame refused{PeerFrame::ControlReply{
      ControlRep{ControlRep::Refused{s.alpha.id(), E{E::ControlRefused{s.alpha.id(), sentence}}}}}};
  const PeerFrame relay{PeerFrame::ControlTo{s.beta.id(), ControlReq{ControlReq::Status{}}}};
  const PeerFrame relay_refused{PeerFrame::ControlReply{
      ControlRep{ControlRep::Refused{s.alpha.id(), E{E::RelayRefused{s.beta.id(), s.alpha.id(), sentence}}}}}};

  make_unreadable(s.alpha.node.pins, true);
  EXPECT_EQ(s.exchange(*link, status).value(), refused);
  EXPECT_EQ(s.exchange(*link, relay).value(), relay_refused);
  make_unreadable(s.alpha.node.pins, false);
  {
    HeldPool held;
    s.alpha.shared->pool = &held.pool;
    s.alpha.shared->limits.pins = 300ms;
    EXPECT_EQ(s.exchange(*link, status).value(), refused);
    EXPECT_EQ(s.exchange(*link, relay).value(), relay_refused);
    held.release();
    // With the pool free again the grant holds, on the same connection.
    auto listed = s.exchange(*link, status);
    ASSERT_TRUE(listed.ok());
    const auto* reply = std::get_if<PeerFrame::ControlReply>(&listed->v);
    ASSERT_NE(reply, nullptr) << *listed;
    EXPECT_TRUE(std::holds_alternative<ControlRep::Recipes>(reply->rep.v)) << *listed;
    s.alpha.shared->pool = &peerfixture::machine_pool();
  }
}

runtime::Task<> count_join(std::shared_ptr<std::atomic<int>> joins) {
  joins->fetch_add(1);
  co_return;
}

TEST(PeerListener, APinnedCallerIsLeftToTheJoinServiceWhenThePinsCannotBeReadInTime) {
  auto window = std::make_shared<joining::JoinWindow>(runtime::std_clock());
  window->mint(false);  // the handshake then lets anyone through without reading the pins
  auto joins = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_unique<HeldPool>();
  Served s([&](agent::daemon::ListenerInputs& in) {
    in.join_open = [window] { return window->is_open(); };
    in.join = [joins](peer::link::TlsStream&) { return count_join(joins); };
    in.pool = &held->pool;
    in.limits.pins = 300ms;
  });
  auto introduced = [&] {
    auto link = s.dial();
    if (!link) return false;
    auto got = s.rt.block_on(peer::link::introduce(*link, tcp::endpoint(), intro("beta"), {}, *runtime::std_clock()));
    return got.ok();
  };
  // The pool's one thread is held: the read runs out of time.
  EXPECT_FALSE(introduced());
  EXPECT_EQ(joins->load(), 1);
  held->release();
  make_unreadable(s.alpha.node.pins, true);
  EXPECT_FALSE(introduced());
  EXPECT_EQ(joins->load(), 2);
  make_unreadable(s.alpha.node.pins, false);
  EXPECT_TRUE(introduced());
  EXPECT_EQ(joins->load(), 2);
}

// Pins the store can vouch for unchanged admit a pinned caller without a trip to the pool: a
// pool held by other work keeps nobody out.
TEST(PeerListener, KnownPinsAdmitAPinnedCallerWithoutTheBlockingPool) {
  auto joins = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_unique<HeldPool>();
  Served s([&](agent::daemon::ListenerInputs& in) {
    in.join = [joins](peer::link::TlsStream&) { return count_join(joins); };
    in.pool = &held->pool;
    in.limits.pins = 300ms;
  });
  // Read once the file is a second old: from then on the store watches it and knows the pins.
  ASSERT_TRUE(eventually([&] {
    (void)s.alpha.node.pins.current();
    return s.alpha.node.pins.known().has_value();
  }));
  auto link = s.dial();
  ASSERT_TRUE(link);
  EXPECT_EQ(s.introduce(*link).name, "alpha");
  EXPECT_EQ(joins->load(), 0);
}

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

}  // namespace

// Past its bound on the tasks of connections that proved nothing, the listener leaves
// newcomers waiting at its port rather than accepting and closing them: a caller that opens
// wrongly is turned away only once another's task has ended.
TEST(PeerListener, PastItsBoundOnTasksTheListenerLeavesNewcomersWaitingUntilOneEnds) {
  Served s([](agent::daemon::ListenerInputs& in) {
    in.limits.handshake = 60s;
    in.limits.unauthenticated_tasks = 3;
  });
  std::vector<std::unique_ptr<Silent>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Silent>(s.port));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(eventually([] { return runtime::HeapTide::live() == 3; })) << runtime::HeapTide::live();
  Silent wrong(s.port);
  ASSERT_TRUE(wrong.connected());
  ASSERT_TRUE(wrong.say("GET / HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(wrong.open_now()) << "accepted past the bound";
  held[0].reset();
  EXPECT_TRUE(wrong.closed_within(5s)) << "still waiting once a task had ended";
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->open_now()) << i;
}

// One host churning from 128 addresses, each connection opening with a replayed ClientHello or
// with nothing and then stalling, reopened as soon as it is closed: connections that gave way
// cost no handshake and end at once, so the live tasks and the descriptors stay within the
// gate's bounds, and a pinned peer calling from where it last proved itself is served each time
// (how soon is the namespace test's and the benchmark's to say: this process churns too).
TEST(PeerListener, ChurnFromManyAddressesLeavesTasksAndDescriptorsBoundedAndAPinnedPeerServed) {
  for (const std::string& opening : {fleettest::client_hello(), std::string()}) {
    const std::string what = opening.empty() ? "silent churn" : "ClientHello churn";
    Served s;
    pin(s.alpha, s.beta, false, "127.0.0.1");  // where the dialler last reached beta
    ASSERT_TRUE(s.alpha.node.pins.current().ok());
    const std::size_t before = open_descriptors();
    std::vector<std::string> sources;
    for (int i = 0; i < 128; ++i) sources.push_back("127.0.1." + std::to_string(i + 1));
    std::atomic<std::size_t> most_tasks{0}, most_descriptors{0};
    std::atomic<bool> done{false};
    std::size_t reopened = 0;
    {
      fleettest::Churner churn("", "127.0.0.1", s.port, sources, opening);
      ASSERT_TRUE(churn.ok()) << what;
      std::thread sampler([&] {
        while (!done) {
          most_tasks = std::max(most_tasks.load(), runtime::HeapTide::live());
          most_descriptors = std::max(most_descriptors.load(), open_descriptors());
          std::this_thread::sleep_for(5ms);
        }
      });
      // Three times what a second allows each step, as above; the first call not served ends
      // the tries, so that a listener that stopped accepting fails the test in seconds.
      const peer::link::Deadlines limits{.connect = 900ms, .handshake = 2100ms, .hello = 3s};
      int served = 0;
      for (int i = 0; i < 10 && served == i; ++i) {
        std::this_thread::sleep_for(300ms);
        auto link = s.rt.block_on(peer::link::dial(s.beta.node.pins,
                                                   tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.port),
                                                   *s.beta.identity, s.alpha.id(), *runtime::std_clock(), limits));
        if (!link.ok()) {
          ADD_FAILURE() << what << ", try " << i << ": " << link.error().alternate();
          break;
        }
        auto got =
            s.rt.block_on(peer::link::introduce(**link, tcp::endpoint(), intro("beta"), {}, *runtime::std_clock(), limits));
        if (got.ok()) ++served;
        else ADD_FAILURE() << what << ", try " << i << ": " << got.error().alternate();
      }
      done = true;
      sampler.join();
      reopened = churn.reopened();
      EXPECT_EQ(served, 10) << what;
    }
    EXPECT_GE(reopened, 128u) << what << ": the churn stalled";
    // The unproved connections' tasks, and beta's.
    EXPECT_LE(most_tasks, 128u + 1) << what;
    // The churn's own 128; the agent's end of each live task and the gate's duplicate of each
    // connection it holds, in either lane; beta's ends.
    EXPECT_LE(most_descriptors, before + 128 + 2 * 128 + 4) << what;
    std::cout << "[ FIGURE   ] " << what << ": " << reopened << " connections opened again, at most " << most_tasks
              << " tasks and " << most_descriptors - before << " descriptors more\n";
  }
}
