#include "agent/fleet/local.hpp"

namespace fleet {

LocalFleet::LocalFleet(LocalNode local, runtime::SharedClock clock)
    : local_(std::move(local)), clock_(std::move(clock)) {}

LocalFleet& LocalFleet::with_vitals(std::unique_ptr<vitals::VitalsSource> source) {
  vitals_.reset();
  vitals_ = std::move(source);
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

LocalFleet& LocalFleet::with_blocking(runtime::BlockingPool* pool) {
  blocking_ = pool;
  return *this;
}

std::uint64_t LocalFleet::whole_seconds_since(Instant t) const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - t).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

void LocalFleet::observe(discovery::Beacon beacon) {
  if (beacon.id == local_.id) return;
  std::lock_guard lock(sightings_mu_);
  auto now = clock_->now();
  if (auto it = sightings_.find(beacon.id); it != sightings_.end()) {
    it->second = Sighting{std::move(beacon), now};
    return;
  }
  if (sightings_.size() >= kSightingRoom) {
    // Only a flood of unpinned agents reaches this, so ordinary beacons cost no file access.
    auto pins = local_.pins.load();
    if (!pins.ok() || !pins->contains(beacon.id)) return;
  }
  auto id = beacon.id;
  sightings_.emplace(id, Sighting{std::move(beacon), now});
}

void LocalFleet::prune() {
  if (auto pins = local_.pins.load(); pins.ok()) {
    std::lock_guard lock(sightings_mu_);
    std::erase_if(sightings_, [&](const auto& entry) {
      return !pins->contains(entry.first) && !fresh(entry.second.seen_at);
    });
  }
  expire_vouches();
}

void LocalFleet::expire_vouches() {
  std::lock_guard lock(vouches_mu_);
  for (auto& [target, by] : vouches_) std::erase_if(by, [&](const auto& v) { return !fresh(v.second.recorded_at); });
  std::erase_if(vouches_, [](const auto& entry) { return entry.second.empty(); });
}

void LocalFleet::record_report(PeerReport report) {
  std::lock_guard lock(reports_mu_);
  auto id = report.node;
  unanswered_.erase(id);
  reports_.insert_or_assign(id, std::pair{std::move(report), clock_->now()});
}

void LocalFleet::clear_report(const NodeId& node) {
  std::lock_guard lock(reports_mu_);
  reports_.erase(node);
  unanswered_.insert(node);
}

std::optional<RunningChange> LocalFleet::refresh_running() {
  if (!running_) return std::nullopt;
  auto fresh_value = running_->running();
  std::lock_guard lock(running_mu_);
  if (running_recipe_ == fresh_value) return std::nullopt;
  running_recipe_ = fresh_value;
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
  for (const auto& own : local_.addresses)
    if (dotted_prefix(own.addr) == want) return own.class_;
  return LinkClass::Unverified;
}

}  // namespace fleet
