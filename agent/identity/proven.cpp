/*
 * Keeps up to three addresses per node and, in `at_`, a count of the slots holding each address,
 * so questions about one node or about any node are answered from memory under `mu_`. Pins arrive
 * through `follow`, which the store's watch calls, and completed handshakes through `called_from`
 * and `reached`. Each slot changes through `hold`, which keeps the counts in step, and addresses
 * pass through `plain` first so that equal machines compare equal.
 */
#include "agent/identity/proven.hpp"

#include <charconv>
#include <string>

namespace identity {

namespace ip = boost::asio::ip;

IpAddress plain(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<AddressText> parse_address(std::string_view text) {
  boost::system::error_code ec;
  // Tried whole first because IPv6 has colons of its own: `fe80::1` split at its last colon would
  // be refused.
  auto whole = ip::make_address(std::string(text), ec);
  if (!ec) return AddressText{whole, std::nullopt};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
  // Five digits keep the value at 99999 or less, so `from_chars` cannot overflow; the range check
  // then refuses 0 and 65536 upwards.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port == 0 || port > 65535) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto address = ip::make_address(std::string(host), ec);
  if (ec || address.is_v6() != bracketed) return std::nullopt;
  return AddressText{address, static_cast<std::uint16_t>(port)};
}

std::shared_ptr<ProvenAddresses> ProvenAddresses::following(const PinStore& pins) {
  auto proven = std::make_shared<ProvenAddresses>();
  // Told on the thread of the read that found the pins changed, which may wait; held weakly,
  // since the store outlives whoever follows it.
  // The store's cache is held weakly too: it keeps this watch, and must not keep itself.
  pins.watch([weak = std::weak_ptr<ProvenAddresses>(proven), path = pins.path,
              cache = std::weak_ptr<PinCache>(pins.cache)] {
    auto live = weak.lock();
    auto store = cache.lock();
    if (!live || !store) return;
    // `snapshot` takes the cache's mutex, which the store lets go before it calls its watchers.
    // After a failed read the addresses held so far stay.
    if (auto last = PinStore{path, store}.snapshot(); last && last->ok()) live->follow(last->value());
  });
  // Asked after the watch is registered, so a change found between the two steps is still told.
  if (auto last = pins.snapshot(); last && last->ok()) proven->follow(last->value());
  return proven;
}

void ProvenAddresses::hold(std::optional<IpAddress>& place, std::optional<IpAddress> ip) {
  if (place == ip) return;
  if (place) {
    auto it = at_.find(*place);
    if (it != at_.end() && --it->second == 0) at_.erase(it);
  }
  place = std::move(ip);
  if (place) ++at_[*place];
}

void ProvenAddresses::follow(std::shared_ptr<const Pins> pins) {
  if (!pins) return;
  std::lock_guard lock(mu_);
  if (pins == pins_) return;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (pins->contains(it->first)) {
      ++it;
      continue;
    }
    // Emptied before the erase, or the counts would stay and `any_at` would go on answering for a
    // forgotten node.
    hold(it->second.pinned, std::nullopt);
    hold(it->second.caller, std::nullopt);
    hold(it->second.reached, std::nullopt);
    it = nodes_.erase(it);
  }
  for (const auto& [id, pin] : *pins) {
    std::optional<IpAddress> last;
    if (pin.last_address)
      if (auto parsed = parse_address(*pin.last_address)) last = plain(parsed->ip);
    // A pin without a usable address makes no entry, but an existing one must still have its
    // `pinned` slot emptied.
    if (!last && !nodes_.contains(id)) continue;
    hold(nodes_[id].pinned, std::move(last));
  }
  pins_ = std::move(pins);
}

bool ProvenAddresses::called_from(const fleet::NodeId& node, const IpAddress& from) {
  std::lock_guard lock(mu_);
  auto& held = nodes_[node];
  const auto address = plain(from);
  // True as well when the node was never reached, since an empty optional equals no address.
  const bool elsewhere = held.reached != address;
  if (held.caller == address && held.called_elsewhere == elsewhere) return false;
  hold(held.caller, address);
  held.called_elsewhere = elsewhere;
  return true;
}

void ProvenAddresses::reached(const fleet::NodeId& node, const IpAddress& at, std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto& held = nodes_[node];
  hold(held.reached, plain(at));
  held.reached_port = port;
  held.called_elsewhere = false;
}

bool ProvenAddresses::proves(const fleet::NodeId& node, const IpAddress& at) const {
  const auto address = plain(at);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return false;
  const Held& h = it->second;
  return h.pinned == address || h.caller == address || h.reached == address;
}

bool ProvenAddresses::any_at(const IpAddress& at) const {
  const auto address = plain(at);
  std::lock_guard lock(mu_);
  // `hold` erases an address whose count falls to zero, so presence alone answers.
  return at_.contains(address);
}

std::vector<IpAddress> ProvenAddresses::all() const {
  std::lock_guard lock(mu_);
  std::vector<IpAddress> out;
  out.reserve(at_.size());
  for (const auto& [address, holders] : at_) out.push_back(address);
  return out;
}

std::optional<IpAddress> ProvenAddresses::caller(const fleet::NodeId& node) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.caller;
}

std::optional<IpAddress> ProvenAddresses::called_since(const fleet::NodeId& node) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  // The flag is set only together with `caller`, so an address is there to return.
  if (it == nodes_.end() || !it->second.called_elsewhere) return std::nullopt;
  return it->second.caller;
}

std::optional<std::pair<IpAddress, std::uint16_t>> ProvenAddresses::reached_at(const fleet::NodeId& node) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end() || !it->second.reached) return std::nullopt;
  return std::pair{*it->second.reached, it->second.reached_port};
}

}  // namespace identity
