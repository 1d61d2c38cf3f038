#pragma once
// The records that describe a node to the fleet: its health sample, its alerts and its row
// in the fleet listing, with the two operations on them that the rest of the system shares.
// Their JSON forms live with the codec.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/fleet.hpp"

namespace fleet::node {

using fleet::LinkClass;
using fleet::NodeAddress;

// One measured figure: a reading, or the statement that this node cannot measure it.
struct Metric {
  struct Reading {
    double value = 0;
    friend bool operator==(const Reading&, const Reading&) = default;
  };
  struct Unsupported {
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  std::variant<Reading, Unsupported> value = Unsupported{};

  // A finite number is a reading; no number, or one that is not finite, is unsupported.
  static Metric from(std::optional<double> reading);

  bool supported() const { return std::holds_alternative<Reading>(value); }
  friend bool operator==(const Metric&, const Metric&) = default;
};

struct NodeVitals {
  Metric accelerator_util;
  Metric sm_clock_mhz;
  std::optional<std::uint32_t> sm_clock_healthy_mhz;
  Metric temperature_c;
  Metric power_w;
  Metric memory_used_frac;
  Metric memory_total_bytes;
  Metric disk_free_bytes;
  bool docker_ok = false;
  std::uint64_t agent_uptime_s = 0;
  friend bool operator==(const NodeVitals&, const NodeVitals&) = default;
};

enum class AlertKind { SmClockClamped, ThermalThrottle, MemoryPressure, DiskLow, DockerUnreachable, PeerLost, RestartLoop };
enum class Severity { Info, Warning, Critical };

struct NodeAlert {
  AlertKind kind = AlertKind::SmClockClamped;
  Severity severity = Severity::Info;
  std::string detail;
  friend bool operator==(const NodeAlert&, const NodeAlert&) = default;
};

// How this node knows a machine.
enum class PairingState { Discovered, Pairing, Paired, Unreachable, Vouched };

struct Launchability {
  bool can_launch = false;
  std::string reason;
  friend bool operator==(const Launchability&, const Launchability&) = default;
};

// One row of the fleet listing.
struct NodeDescriptor {
  NodeId id;
  DisplayName name;
  bool is_local = false;
  PairingState pairing = PairingState::Discovered;
  std::vector<NodeAddress> addresses;
  Launchability launchability;
  std::string agent_version;
  std::string accelerator;
  std::string os;
  std::optional<NodeVitals> vitals;
  std::vector<NodeAlert> alerts;
  std::optional<std::string> running;
  std::optional<NodeId> vouched_by;
  std::optional<NodeId> reached_via;

  // The address other ranks should reach this node on: the best link class (InfiniBand,
  // RoCE, Ethernet, then unverified; wireless, virtual and loopback never), then the
  // highest speed (none counts as 0); of equals the later one. Null when none qualifies.
  const NodeAddress* preferred_address() const;

  friend bool operator==(const NodeDescriptor&, const NodeDescriptor&) = default;
};

}  // namespace fleet::node
