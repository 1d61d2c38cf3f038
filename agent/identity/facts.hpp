#pragma once
// What this node is: its id, name, addresses, accelerator and whether it may launch. Made
// once at start-up and only read afterwards; every part of the agent that speaks of this
// node (its listing row, its introductions, its browser greeting, its launch control, its
// rank host) holds the one record, so they can never disagree.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"

namespace identity {

struct NodeFacts {
  fleet::NodeId id = fleet::NodeId::from_bytes({});  // all zeroes in a record of no particular node
  fleet::DisplayName name;
  std::vector<fleet::NodeAddress> addresses;  // best link first
  // Every address of every interface as read at start-up ("address/prefix", or the address
  // alone), loopback, virtual and idle ones included: where this node itself answers.
  std::vector<std::string> interface_addresses;
  std::string accelerator;                    // empty when none was found
  std::optional<std::string> cannot_launch;   // why this node cannot launch; none when it can

  bool can_launch() const { return !cannot_launch; }
  // As the fleet listing shows it: the reason is empty when the node can launch.
  fleet::node::Launchability launchability() const { return {can_launch(), cannot_launch.value_or("")}; }
};

using SharedFacts = std::shared_ptr<const NodeFacts>;

// A record of no particular node: it may launch and names no accelerator. For holders built
// without start-up (tests, tools); the agent always hands out its own.
inline SharedFacts no_facts() { return std::make_shared<const NodeFacts>(); }

}  // namespace identity
