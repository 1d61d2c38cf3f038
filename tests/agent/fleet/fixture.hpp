/*
 * Builds fleet inputs from a single byte, so a test can name a machine as 0x03 and recognise it
 * wherever the fleet lists it. The free functions fill in plausible defaults for beacons, reports
 * and vouches, leaving a test to state only what matters to it. The scripted sources and the
 * transport keep their answers and records in storage the test also holds, so both stay within
 * reach once the object itself has been handed over. Fixture ties one fleet to one pin store and
 * one clock, and time moves for that fleet when the test advances the clock.
 */
#pragma once
// A fleet to test against: a real pin store in a scratch directory, the fake clock, and
// sources and a pairing transport that answer what the test scripted.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/fleet/local.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/runtime/clock.hpp"
#include "support/paths.hpp"

namespace fleettest {

using namespace std::chrono_literals;
using fleet::LinkClass;
using fleet::NodeAddress;
using fleet::NodeId;

// An id whose 32 bytes all hold `b`, so ids order as their bytes do.
inline NodeId nid(std::uint8_t b) {
  NodeId::Bytes bytes;
  bytes.fill(b);
  return NodeId::from_bytes(bytes);
}

inline NodeAddress addr(std::string text, LinkClass c, std::optional<std::uint32_t> speed = {}) {
  return NodeAddress{"eth0", std::move(text), 24, c, speed, false};
}

// Beacons made with the default address share it, so tests tell nodes apart by id. The source
// field is left unset, and a test that depends on it fills it in afterwards. Malformed text in ips
// makes make_address throw.
inline discovery::Beacon beacon(std::uint8_t b, std::string name, std::vector<std::string> ips = {"10.0.0.2"},
                                std::uint16_t port = 34334, bool can_launch = true) {
  discovery::Beacon out{.id = nid(b)};
  out.name = fleet::DisplayName(name);
  out.can_launch = can_launch;
  out.accelerator = "GB10";
  for (auto& ip : ips) out.addresses.push_back(boost::asio::ip::make_address(ip));
  out.port = port;
  return out;
}

inline fleet::PeerReport report(std::uint8_t b, LinkClass link = LinkClass::Ethernet,
                                std::vector<NodeAddress> addresses = {}) {
  fleet::PeerReport r{.node = nid(b)};
  r.name = "reported";
  r.accelerator = "H100";
  r.os = "Linux";
  r.addresses = std::move(addresses);
  r.version_max = 3;
  r.can_launch = true;
  r.link = link;
  return r;
}

// The byte appears in decimal in the name and address: vouched(0x0a) is "vouched-10" at 10.9.0.10.
inline fleet::VouchedPeer vouched(std::uint8_t b, bool reachable = true, std::optional<std::uint64_t> vitals_age = {}) {
  fleet::VouchedPeer v{.node = nid(b)};
  v.name = fleet::DisplayName("vouched-" + std::to_string(b));
  v.can_launch = true;
  v.accelerator = "L40";
  v.os = "Linux";
  v.addresses = {addr("10.9.0." + std::to_string(b), LinkClass::Ethernet)};
  v.link = LinkClass::Ethernet;
  v.reachable = reachable;
  // Presence decides, not the value: an age of 0 still attaches vitals.
  if (vitals_age) {
    v.vitals = fleet::node::NodeVitals{};
    v.vitals->docker_ok = true;
    v.vitals_age_s = vitals_age;
  }
  return v;
}

// The counter belongs to the test and must outlive this source. It is atomic because samples may
// be taken on another thread while the test reads it.
class CountingVitals final : public fleet::vitals::VitalsSource {
 public:
  explicit CountingVitals(std::atomic<int>* calls) : calls_(calls) {}
  fleet::node::NodeVitals vitals() override {
    ++*calls_;
    fleet::node::NodeVitals v;
    v.docker_ok = true;
    v.agent_uptime_s = 7;
    return v;
  }

 private:
  std::atomic<int>* calls_;
};

// The test owns the queue, which must outlive this source and hold at least one answer, since
// front() on an empty deque is undefined.
class ScriptedRunning final : public fleet::vitals::RunningSource {
 public:
  explicit ScriptedRunning(std::deque<std::optional<std::string>>* answers) : answers_(answers) {}
  std::optional<std::string> running() override {
    auto a = answers_->front();
    // The last answer stays and repeats: with "llama", "llama", nullopt, the third call and every
    // later one give nullopt.
    if (answers_->size() > 1) answers_->pop_front();
    return a;
  }

 private:
  std::deque<std::optional<std::string>>* answers_;
};

// Answers each attempt from a script keyed by the address text; records the attempts.
class ScriptedTransport final : public fleet::PairingTransport {
 public:
  struct Shared {
    std::vector<std::pair<std::string, base::Result<fleet::PairingOutcome>>> script;
    std::vector<std::string> tried;
    std::vector<std::string> codes;
  };
  explicit ScriptedTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  runtime::Task<base::Result<fleet::PairingOutcome>> pair(fleet::SocketAddress address, std::string code) override {
    // Recorded before the lookup, so refused attempts count too, and tried[i] and codes[i]
    // describe the same attempt.
    s_->tried.push_back(address.to_string());
    s_->codes.push_back(code);
    // Entries are not used up: the first match answers every attempt at that address.
    for (auto& [at, result] : s_->script)
      if (at == address.to_string()) co_return result;
    co_return base::fail(refused());
  }
  static base::Error refused() {
    return base::Error("connection refused").with_payload(peer::reach::NeverReached{});
  }

 private:
  std::shared_ptr<Shared> s_;
};

inline fleet::PairingOutcome outcome(std::uint8_t b) {
  return fleet::PairingOutcome{std::string(64, 'a'), "far-box", "1a2b-3c4d", nid(b)};
}

// A fleet whose own id is nid(0x80), with two own addresses and a pin store in a scratch dir.
struct Fixture {
  // Members initialise in this order: pins needs the directory's path, and make() reads pins and
  // clock, so fleet must come last.
  testsupport::TempDir dir;
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  identity::PinStore pins = identity::PinStore::in(dir.path());
  std::shared_ptr<fleet::LocalFleet> fleet = make();

  std::shared_ptr<fleet::LocalFleet> make() {
    auto facts = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
        .id = nid(0x80),
        .name = fleet::DisplayName("this-box"),
        .addresses = {addr("10.0.0.5", LinkClass::Roce), addr("192.168.1.7", LinkClass::Wireless),
                      addr("127.0.0.1", LinkClass::Loopback)},
        .interface_addresses = {"127.0.0.1/8", "10.0.0.5/24", "192.168.1.7/24", "172.17.0.1/16"},
        .accelerator = "GB10",
    });
    fleet::LocalNode local{.pins = pins, .facts = std::move(facts), .os = "Linux"};
    return std::make_shared<fleet::LocalFleet>(std::move(local), clock);
  }

  // ASSERT_TRUE returns from this helper only; the calling test runs on, though marked failed.
  void pin(std::uint8_t b, std::optional<std::string> last_address = {}, std::string name = "pinned") {
    auto added = pins.add(identity::Pin{nid(b), std::string(64, 'b'), fleet::DisplayName(name), 1, last_address});
    ASSERT_TRUE(added.ok()) << added.error().alternate();
  }
  // peers.json that cannot be parsed.
  void break_pins() { testsupport::write_file(pins.path, "{not json"); }
};

}  // namespace fleettest
