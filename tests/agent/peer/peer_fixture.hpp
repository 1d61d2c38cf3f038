#pragma once
// Machines for the peer work's tests: each with its own config dir, identity, pins, fleet
// table and shared peer record, and a listener of its own on a loopback port; other
// machines reach it over real TLS. Output the listener prints is captured.

#include "protocol/peer/wire.hpp"

#include <chrono>
#include <ostream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../peer/peer_support.hpp"
#include "agent/bench/serve.hpp"
#include "agent/cluster/rank_serve.hpp"
#include "agent/peer/listener.hpp"
#include "agent/peer/shared.hpp"
#include "agent/fleet/local.hpp"
#include "agent/peer/frame.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "support/loopback.hpp"

namespace peer::wire {
// Frames in failure messages, in their debug form.
inline std::ostream& operator<<(std::ostream& o, const PeerFrame& f) { return o << fmt::format("{}", f); }
}  // namespace peer::wire

namespace peerfixture {

using namespace std::chrono_literals;
using peer::link::tcp;
using peer::wire::PeerFrame;

// What the agent printed since `Output` was made.
class Output {
 public:
  Output() {
    runtime::set_sink([s = state_](std::string_view text) {
      std::lock_guard lock(s->mu);
      s->text += text;
    });
  }
  std::string text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits (at most 20 s) until `ready` holds.
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// The blocking pool of the fixture's machines, as every agent has one. Never freed: a task
// of a runtime that outlives a machine may still hand it a job.
inline runtime::BlockingPool& machine_pool() {
  static auto* pool = new runtime::BlockingPool();
  return *pool;
}

struct Machine {
  explicit Machine(std::string name = "machine", std::string accelerator = "") : name(std::move(name)) {
    identity = std::make_shared<const identity::Identity>(node.id);
    auto facts = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
        .id = node.id.node_id(), .name = fleet::DisplayName(this->name), .accelerator = std::move(accelerator)});
    fleet = std::make_shared<fleet::LocalFleet>(fleet::LocalNode{.pins = node.pins, .facts = std::move(facts)});
    auto s = std::make_shared<agent::daemon::PeerShared>();
    s->pins = node.pins;
    s->identity = identity;
    s->fleet = fleet;
    s->pool = &machine_pool();
    s->limits.dial = peer::link::Deadlines{2s, 2s, 2s};
    s->bench_service = agent::daemon::bench_serve::serve_frame;
    s->rank_service = cluster::rank_serve::serve_frame;
    shared = s;
  }
  std::string name;
  peertest::Node node;
  std::shared_ptr<const identity::Identity> identity;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<agent::daemon::PeerShared> shared;

  const fleet::NodeId& id() const { return node.id.node_id(); }

  agent::daemon::ListenerInputs listener_inputs(std::uint16_t port) const {
    agent::daemon::ListenerInputs in;
    in.pins = node.pins;
    in.identity = identity;
    in.fleet = fleet;
    in.shared = shared;
    in.pool = &machine_pool();
    in.port = port;
    in.address = "127.0.0.1";
    in.limits.retry = 100ms;
    return in;
  }
};

// Pins `other` on `holder`, with the control grant when asked.
inline void pin(const Machine& holder, const Machine& other, bool controller = false,
                std::optional<std::string> last_address = std::nullopt) {
  ASSERT_TRUE(holder.node.pins
                  .add(identity::Pin{other.id(), other.node.id.public_key_hex(), fleet::DisplayName(other.name),
                                     1700000000, std::move(last_address), controller, false})
                  .ok());
}

inline peer::link::SelfIntro intro(const std::string& name, std::optional<std::uint32_t> level = 3) {
  peer::link::SelfIntro i = peertest::intro_of(name);
  i.version_max = level;
  return i;
}

}  // namespace peerfixture
