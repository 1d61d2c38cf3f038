#include "protocol/fleet/node.hpp"

#include <cmath>

namespace fleet::node {

namespace {

// 0 means the class never carries traffic between ranks.
int class_rank(LinkClass c) {
  switch (c) {
    case LinkClass::InfiniBand: return 5;
    case LinkClass::Roce: return 4;
    case LinkClass::Ethernet: return 3;
    case LinkClass::Unverified: return 1;
    case LinkClass::Wireless:
    case LinkClass::Virtual:
    case LinkClass::Loopback: return 0;
  }
  return 0;
}

}  // namespace

Metric Metric::from(std::optional<double> reading) {
  // A number that is not finite would be written as null, which no reader accepts: one
  // such figure would make the whole record unreadable to every peer.
  if (reading && std::isfinite(*reading)) return Metric{Reading{*reading}};
  return Metric{Unsupported{}};
}

const NodeAddress* NodeDescriptor::preferred_address() const {
  const NodeAddress* best = nullptr;
  int best_rank = 0;
  std::uint32_t best_speed = 0;
  for (const NodeAddress& a : addresses) {
    const int rank = class_rank(a.class_);
    if (rank == 0) continue;
    const std::uint32_t speed = a.speed_mbps.value_or(0);
    // ">=" so that the later of two equal addresses wins.
    if (!best || rank > best_rank || (rank == best_rank && speed >= best_speed)) {
      best = &a;
      best_rank = rank;
      best_speed = speed;
    }
  }
  return best;
}

}  // namespace fleet::node
