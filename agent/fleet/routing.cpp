// Vouches, the reports of dialled peers, and the planning of a control route: directly to a
// pinned machine, or over one hop through a reachable peer that vouches for it.

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/fleet/local.hpp"

namespace fleet {

void LocalFleet::record_vouches(const NodeId& voucher, const std::vector<VouchedPeer>& list) {
  peers_.record_vouches(voucher, list, local_.facts->id, clock_->now());
}

void LocalFleet::clear_vouches(const NodeId& node) { peers_.clear_vouches(node); }

std::optional<NodeId> LocalFleet::choose_voucher(const NodeId& target) { return peers_.choose_voucher(target); }

std::optional<std::pair<NodeId, VouchedPeer>> LocalFleet::vouch_for(const NodeId& target) {
  return peers_.vouch_for(target);
}

Reports LocalFleet::reports() const { return peers_.reports(); }

std::optional<std::string> LocalFleet::control_address(const NodeId& node) const {
  if (auto reported = peers_.reported_address(node)) return reported;
  auto pins = local_.pins.current();
  if (!pins.ok()) return std::nullopt;
  return control_address(node, **pins);
}

std::optional<std::string> LocalFleet::control_address(const NodeId& node, const identity::Pins& pins) const {
  if (auto reported = peers_.reported_address(node)) return reported;
  auto it = pins.find(node);
  if (it == pins.end()) return std::nullopt;
  if (it->second.last_address) return it->second.last_address;
  if (auto caller = proven_->caller(node)) return caller->to_string();
  // A machine just paired has no address on its pin until the dialler reaches it, but
  // discovery may already see it; the pinned TLS connection proves who answers there. The
  // address names the port it announced, as the dialler would dial it.
  return announced_address(node);
}

std::optional<std::string> LocalFleet::announced_address(const NodeId& node) const {
  auto seen = sightings_.find(node);
  if (!seen || seen->beacon.addresses.empty() || !holds(*seen, clock_->now())) return std::nullopt;
  const auto& ip = seen->beacon.addresses.front();
  return SocketAddress{ip.to_string(), seen->beacon.port, ip.is_v6()}.to_string();
}

std::optional<std::uint32_t> LocalFleet::peer_version_max(const NodeId& node) const { return peers_.version_max(node); }

namespace {

// An IP address with `port`; or, for a peer that listens on a port of its own, an address
// text that names its port ("127.0.0.1:34501", "[::1]:34501").
std::optional<SocketAddress> socket_address(const std::optional<std::string>& text, std::uint16_t port) {
  if (!text) return std::nullopt;
  auto parsed = identity::parse_address(*text);
  if (!parsed) return std::nullopt;
  return SocketAddress{parsed->ip.to_string(), parsed->port.value_or(port), parsed->ip.is_v6()};
}

}  // namespace

base::Result<ControlRoute, msg::error::AgentError> LocalFleet::plan_control_route(const NodeId& target,
                                                                                  std::uint16_t port) {
  auto refuse = [&](std::string reason) {
    return base::fail(msg::error::AgentError{msg::error::AgentError::NotRoutable{target, std::move(reason)}});
  };
  // A node with no report passes: only a level it reported can be too low.
  auto too_old = [&](const NodeId& node) -> std::optional<std::string> {
    auto level = peer_version_max(node);
    if (!level || *level >= 2) return std::nullopt;
    return fmt::format("{} speaks peer protocol {}, which has no control frames; upgrade it", node.short_form(),
                       *level);
  };

  auto pins = local_.pins.load();
  if (!pins.ok()) return refuse(fmt::format("this agent's pin store could not be read: {:#}", pins.error()));

  if (pins->contains(target)) {
    if (auto why = too_old(target)) return refuse(std::move(*why));
    auto address = socket_address(control_address(target), port);
    if (!address)
      return refuse(
          "it is paired with this machine but has no known address yet; wait for it to be seen, or re-add it with "
          "`corvanectl peer add`");
    return ControlRoute{ControlRoute::Direct{std::move(*address)}};
  }

  if (auto voucher = choose_voucher(target)) {
    if (auto why = too_old(*voucher)) return refuse(std::move(*why));
    auto address = socket_address(control_address(*voucher), port);
    if (!address) return refuse(fmt::format("{}, which vouches for it, has no known address", voucher->short_form()));
    return ControlRoute{ControlRoute::Relay{std::move(*address), *voucher}};
  }
  if (auto silent = vouch_for(target))
    return refuse(fmt::format("not paired with this machine, and {}, which vouches for it, is not answering",
                              silent->first.short_form()));
  return refuse("not paired with this machine, and no reachable peer vouches for it; pair with it directly");
}

}  // namespace fleet
