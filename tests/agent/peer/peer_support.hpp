#pragma once
// Test support for the peer channel: nodes with their own config dirs, pins between them,
// and a minimal peer listener (server-side handshake, pinned check, answering introduction)
// on a loopback port of the kernel's choosing.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/runtime.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace peertest {

struct Node {
  testsupport::TempDir dir;
  identity::Identity id = identity::Identity::generate();
  identity::PinStore pins = identity::PinStore::in(dir.path());
  std::string hex() const { return id.node_id().to_string(); }
};

// `holder` pins the machine `other` (its id and key) under `name`.
void pin(const Node& holder, const fleet::NodeId& other, const std::string& public_key_hex,
         const std::string& name = "peer");
inline void pin(const Node& holder, const Node& other, const std::string& name = "peer") {
  pin(holder, other.id.node_id(), other.id.public_key_hex(), name);
}

// A hello this node sends, fixed so tests can compare bytes.
peer::link::SelfIntro intro_of(const std::string& name);

// Accepts on 127.0.0.1 with the peer listener's configuration (a `while_joining` verifier
// over a window that stays closed), answers the introduction of every pinned caller, and
// records one outcome per connection: "introduced {id}" or the error's "{:#}" form.
class TestListener {
 public:
  struct Options {
    peer::link::SelfIntro intro = intro_of("listener");
    std::vector<fleet::NodeAddress> addresses;
    std::optional<fleet::node::NodeVitals> vitals;
    runtime::Clock::duration handshake = peer::link::kAcceptHandshake;
  };
  TestListener(runtime::Runtime& rt, const Node& node, Options options);
  TestListener(runtime::Runtime& rt, const Node& node) : TestListener(rt, node, Options{}) {}
  ~TestListener();
  std::uint16_t port() const { return port_; }
  peer::link::tcp::endpoint endpoint() const;
  // Waits (at most 20 s) until `n` connections have an outcome; returns them all.
  std::vector<std::string> outcomes(std::size_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A socket listening on loopback that never accepts, with its backlog filled, so that a
// further connect is never answered.
class FullBacklog {
 public:
  FullBacklog();
  ~FullBacklog();
  std::uint16_t port() const { return listener_.port(); }

 private:
  testsupport::Listener listener_{0};
  std::vector<int> fillers_;
};

}  // namespace peertest
