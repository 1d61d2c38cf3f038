/*
 * Declares, one `describe` overload per type, how fleet and node types map to JSON names and
 * members. Each overload is a template constrained to exactly one type, so it is instantiated only
 * where that type is used. The readers of read.hpp fetch these declarations through `decl` and
 * derive from them their field tables, name lookups and error labels. Order matters throughout: it
 * sets the element order of a record's array form and the order in which names are listed in
 * errors.
 */
#pragma once
// The JSON forms of the fleet and node records: addresses with their link classes, health
// samples (each figure tagged by "state"), alerts, and the rows of the fleet listing.

#include <concepts>

#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"

namespace json {

// Names are matched exactly. An unknown one is refused with a text that lists these names in this
// order.
template <std::same_as<fleet::LinkClass> L>
auto describe(Tag<L>) {
  return names("LinkClass", name(L::Roce, "roce", "Roce"), name(L::InfiniBand, "infini_band", "InfiniBand"),
               name(L::Ethernet, "ethernet", "Ethernet"), name(L::Wireless, "wireless", "Wireless"),
               name(L::Virtual, "virtual", "Virtual"), name(L::Loopback, "loopback", "Loopback"),
               name(L::Unverified, "unverified", "Unverified"));
}

// Only `prefix_len` may be left out by virtue of a declared default. In the array form the fields
// are taken by position: after two elements `prefix_len` takes its default, but `class` at index 3
// has none, so the error reads "invalid length 3, expected struct NodeAddress with 6 elements".
template <std::same_as<fleet::NodeAddress> A>
auto describe(Tag<A>) {
  return record<A>("NodeAddress", field("iface", &A::iface), field("addr", &A::addr),
                   field("prefix_len", &A::prefix_len, defaulted), field("class", &A::class_),
                   field("speed_mbps", &A::speed_mbps), field("rdma", &A::rdma));
}

// The variants must stand in the order of the alternatives of `M::value`, because the reader
// constructs the alternative by the index of the declaration. From an already parsed value the tag
// may also be that index: "state" given as 1 selects `Unsupported`.
template <std::same_as<fleet::node::Metric> M>
auto describe(Tag<M>) {
  return tagged("Metric", "state", &M::value,
                variant<typename M::Reading>("reading", "Reading", field("value", &M::Reading::value)),
                variant<typename M::Unsupported>("unsupported", "Unsupported"));
}

// No field has a declared default, so in the object form an absent one is accepted only if its
// type is optional. The array form goes by position and accepts no gap at all, so inserting a
// field in the middle shifts the meaning of the later elements.
template <std::same_as<fleet::node::NodeVitals> V>
auto describe(Tag<V>) {
  return record<V>("NodeVitals", field("accelerator_util", &V::accelerator_util),
                   field("sm_clock_mhz", &V::sm_clock_mhz), field("sm_clock_healthy_mhz", &V::sm_clock_healthy_mhz),
                   field("temperature_c", &V::temperature_c), field("power_w", &V::power_w),
                   field("memory_used_frac", &V::memory_used_frac), field("memory_total_bytes", &V::memory_total_bytes),
                   field("disk_free_bytes", &V::disk_free_bytes), field("docker_ok", &V::docker_ok),
                   field("agent_uptime_s", &V::agent_uptime_s));
}

template <std::same_as<fleet::node::AlertKind> K>
auto describe(Tag<K>) {
  return names("AlertKind", name(K::SmClockClamped, "sm_clock_clamped", "SmClockClamped"),
               name(K::ThermalThrottle, "thermal_throttle", "ThermalThrottle"),
               name(K::MemoryPressure, "memory_pressure", "MemoryPressure"), name(K::DiskLow, "disk_low", "DiskLow"),
               name(K::DockerUnreachable, "docker_unreachable", "DockerUnreachable"),
               name(K::PeerLost, "peer_lost", "PeerLost"), name(K::RestartLoop, "restart_loop", "RestartLoop"));
}

template <std::same_as<fleet::node::Severity> S>
auto describe(Tag<S>) {
  return names("Severity", name(S::Info, "info", "Info"), name(S::Warning, "warning", "Warning"),
               name(S::Critical, "critical", "Critical"));
}

// Members with other names are skipped on reading, since no field here is flattened to collect
// them.
template <std::same_as<fleet::node::NodeAlert> A>
auto describe(Tag<A>) {
  return record<A>("NodeAlert", field("kind", &A::kind), field("severity", &A::severity),
                   field("detail", &A::detail));
}

template <std::same_as<fleet::node::PairingState> P>
auto describe(Tag<P>) {
  return names("PairingState", name(P::Discovered, "discovered", "Discovered"), name(P::Pairing, "pairing", "Pairing"),
               name(P::Paired, "paired", "Paired"), name(P::Unreachable, "unreachable", "Unreachable"),
               name(P::Vouched, "vouched", "Vouched"));
}

template <std::same_as<fleet::node::Launchability> L>
auto describe(Tag<L>) {
  return record<L>("Launchability", field("can_launch", &L::can_launch), field("reason", &L::reason));
}

// Only written; a reader of the same form (for tools and tests) requires the members
// without a value of absence.
template <std::same_as<fleet::node::NodeDescriptor> D>
auto describe(Tag<D>) {
  return record<D>("NodeDescriptor", field("id", &D::id), field("name", &D::name), field("is_local", &D::is_local),
                   field("pairing", &D::pairing), field("addresses", &D::addresses),
                   field("launchability", &D::launchability), field("agent_version", &D::agent_version),
                   field("accelerator", &D::accelerator), field("os", &D::os), field("vitals", &D::vitals),
                   field("alerts", &D::alerts), field("running", &D::running), field("vouched_by", &D::vouched_by),
                   field("reached_via", &D::reached_via));
}

}  // namespace json

// Compiled once, in fleet.cpp, and called by every message that nests them.
JSON_COMPILED_APART(fleet::NodeAddress);
// Both lines pair with the `JSON_COMPILED_HERE` lines of fleet.cpp, so a type is added to or
// removed from both places together.
JSON_COMPILED_APART(fleet::node::NodeVitals);
