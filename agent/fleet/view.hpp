#pragma once
// The fleet as a browser session sees it: the node list and the pairing actions.

#include <optional>
#include <string>
#include <vector>

#include "agent/fleet/pairing.hpp"
#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"

namespace fleet {

class FleetView {
 public:
  virtual ~FleetView() = default;
  // This node first, then pinned peers, then discovered agents, then vouched machines.
  virtual std::vector<node::NodeDescriptor> nodes() = 0;
  // `nodes()` when it can be made without the disk or a child process, fit for an I/O
  // worker; nothing when it cannot, and `nodes()` must run on the blocking pool.
  virtual std::optional<std::vector<node::NodeDescriptor>> nodes_now() { return std::nullopt; }
  // Whether `node` is this node; reads no file and starts no program.
  virtual bool is_local(const NodeId& node) const = 0;
  // Pairs with an agent discovery sees; pins nothing.
  virtual runtime::Task<base::Result<PendingPairing>> pair(NodeId node, std::string code) = 0;
  // Pairs with whatever machine answers at a typed address; pins nothing.
  virtual runtime::Task<base::Result<PendingPairing>> pair_at(std::string address, std::string code) = 0;
  // Pins the peer; only once the person has confirmed the words.
  virtual base::Status trust(const PendingPairing& pending, bool controller) = 0;
  // Whether a pin was removed.
  virtual base::Result<bool> unpair(const NodeId& node) = 0;
};

}  // namespace fleet
