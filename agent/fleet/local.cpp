/*
 * Keeps the agent's picture of other machines current: beacons are filtered against this node's
 * own addresses and folded into the sightings, peers' reports are stored beside them, and stale
 * sightings and vouches are dropped when asked. The pins decide whether a sighted machine counts
 * as a stranger, and ages are judged by the injected clock. The plugged-in sources are read here
 * without a lock, which is why they must be in place before other threads use the fleet.
 */
#include "agent/fleet/local.hpp"

#include <algorithm>
#include <set>

namespace fleet {

namespace {

// Runs while `local_` is being initialised, ahead of the members built from its facts, so those
// and the accessors can dereference `facts` without a null check.
LocalNode with_facts(LocalNode local) {
  if (!local.facts) local.facts = identity::no_facts();
  return local;
}

}  // namespace

LocalFleet::LocalFleet(LocalNode local, runtime::SharedClock clock)
    : local_(with_facts(std::move(local))),
      clock_(std::move(clock)),
      own_(local_.facts->interface_addresses, local_.facts->addresses),
      reachable_(local_.facts->addresses),
      proven_(identity::ProvenAddresses::following(local_.pins)) {}

LocalFleet& LocalFleet::with_vitals(std::unique_ptr<vitals::VitalsSource> source) {
  // The old sampler is let go before a new one is made, and a null source leaves none, which
  // `latest_vitals` answers with nothing.
  sampler_.reset();
  if (source) sampler_ = std::make_shared<vitals::Sampler>(std::shared_ptr<vitals::VitalsSource>(std::move(source)), clock_);
  return *this;
}

LocalFleet& LocalFleet::with_running(std::unique_ptr<vitals::RunningSource> source) {
  running_.reset();
  running_ = std::move(source);
  return *this;
}

LocalFleet& LocalFleet::with_pairing(std::unique_ptr<PairingTransport> transport) {
  pairing_.reset();
  pairing_ = std::move(transport);
  return *this;
}

LocalFleet& LocalFleet::with_blocking(runtime::BlockingPool& pool) {
  blocking_ = &pool;
  return *this;
}

std::optional<node::NodeVitals> LocalFleet::latest_vitals() const {
  if (!sampler_) return std::nullopt;
  sampler_->want();
  return sampler_->latest();
}

LocalFleet::Observed LocalFleet::observe(discovery::Beacon beacon) {
  // Pins the store knows unchanged cost no file access.
  auto pins = local_.pins.known();
  return observe(std::move(beacon), pins ? *pins : local_.pins.current());
}

LocalFleet::Observed LocalFleet::observe(discovery::Beacon beacon,
                                         const base::Result<std::shared_ptr<const identity::Pins>>& pins) {
  if (beacon.id == local_.facts->id) return {};
  if (!beacon.addresses.empty()) {
    std::erase_if(beacon.addresses, [&](const boost::asio::ip::address& a) { return !own_.aimable(a); });
    // Reached only when the beacon named addresses and lost them all to the filter. One that named
    // none to begin with is still folded in, and `pair` then reports that there is nothing to
    // dial.
    if (beacon.addresses.empty()) return {};
  }
  // An unreadable store pins nobody.
  const bool pinned = pins.ok() && pins.value()->contains(beacon.id);
  const bool vouched = !pinned && peers_.vouch_for(beacon.id).has_value();
  // The beacon is moved away here, so whatever needs its id must come before this line.
  auto folded = sightings_.observe(std::move(beacon), clock_->now(), pinned);
  return Observed{folded.added && !pinned && !vouched, std::move(folded.displaced)};
}

std::optional<NodeDescriptor> LocalFleet::stranger_row(const NodeId& node) const {
  auto seen = sightings_.find(node);
  if (!seen) return std::nullopt;
  return discovered_row(node, *seen, std::nullopt);
}

bool LocalFleet::holds(const Sighting& s, Instant now) const {
  return holds_at(s.beacon, s.seen_at, now);
}

std::vector<NodeId> LocalFleet::prune() {
  std::vector<NodeId> dropped;
  // Unreadable pins skip only this block, since a pinned peer could not be told from a stranger;
  // the vouches below expire regardless.
  if (auto pins = local_.pins.current(); pins.ok()) {
    proven_->follow(*pins);
    auto now = clock_->now();
    dropped = sightings_.drop_if(
        [&](const NodeId& id, const Sighting& s) { return !(*pins)->contains(id) && !fresh_at(s.seen_at, now); });
  }
  // A machine can lose its sighting and its last vouch in one pass but is returned once: sightings
  // dropped for A and B with vouches expired for B and C give A, B, C.
  for (auto& id : expire_vouches())
    if (std::find(dropped.begin(), dropped.end(), id) == dropped.end()) dropped.push_back(std::move(id));
  return dropped;
}

std::vector<NodeId> LocalFleet::own_addresses_changed(const std::vector<std::string>& interfaces) {
  // Must come first: `aimable` below has to judge the sightings against the new interface
  // addresses.
  own_.update(interfaces);
  // Chosen from a copy: the table's lock is never held while another is taken.
  std::set<NodeId> naming;
  for (const auto& [id, seen] : sightings_.snapshot()) {
    const auto& named = seen.beacon.addresses;
    if (std::any_of(named.begin(), named.end(), [&](const auto& a) { return !own_.aimable(a); })) naming.insert(id);
  }
  if (naming.empty()) return {};
  return sightings_.drop_if([&](const NodeId& id, const Sighting&) { return naming.contains(id); });
}

std::vector<NodeAddress> LocalFleet::addresses() const {
  std::lock_guard lock(reachable_mu_);
  return reachable_;
}

bool LocalFleet::reachable_changed(std::vector<NodeAddress> reachable) {
  {
    std::lock_guard lock(reachable_mu_);
    // Compares the lists element by element, so the same addresses in another order count as a
    // change.
    if (reachable == reachable_) return false;
    reachable_ = reachable;
  }
  // Called after the block above has released `reachable_mu_`, because `announce` takes a lock of
  // its own.
  own_.announce(reachable);
  return true;
}

std::vector<NodeId> LocalFleet::expire_vouches() { return peers_.expire_vouches(clock_->now()); }

void LocalFleet::record_report(PeerReport report) { peers_.record(std::move(report), clock_->now()); }

void LocalFleet::clear_report(const NodeId& node, bool refused) { peers_.clear(node, refused); }

std::optional<RunningChange> LocalFleet::refresh_running() {
  if (!running_) return std::nullopt;
  auto fresh_value = running_->running();
  // Comparing and storing happen under one lock, so two callers that read the same new value
  // cannot both report it. The stored value starts absent, so a first call that finds nothing
  // running reports no change.
  if (!live_.set_running(fresh_value)) return std::nullopt;
  return RunningChange{std::move(fresh_value)};
}

namespace {

// The text before the last ".", or nothing for a text without one.
std::optional<std::string_view> dotted_prefix(std::string_view address) {
  auto dot = address.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return address.substr(0, dot);
}

}  // namespace

LinkClass LocalFleet::classify_peer_address(std::string_view address) const {
  auto want = dotted_prefix(address);
  for (const auto& own : addresses())
    if (dotted_prefix(own.addr) == want) return own.class_;
  return LinkClass::Unverified;
}

std::vector<DialAt> LocalFleet::dial_places(const NodeId& node, const identity::Pins& pins) const {
  auto pin = pins.find(node);
  if (pin == pins.end()) return {};
  // Passing a map of this one pin through `dial_targets` keeps the order and bound the same as the
  // dialler's, with no second copy of those rules here.
  const identity::Pins one{*pin};
  std::vector<DialTarget> targets = dial_targets(one);
  if (targets.empty()) return {};
  std::vector<DialAt> places{DialAt{std::move(targets.front().address), targets.front().port}};
  for (DialAt& at : targets.front().fallbacks) places.push_back(std::move(at));
  return places;
}

}  // namespace fleet
