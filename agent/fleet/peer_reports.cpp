/*
 * Keeps, behind one mutex, the last report of each dialled peer, the sets of peers whose last dial
 * failed, and who vouches for whom. `record` and `clear` move a node between the reported and the
 * unanswered, so it is never in both. Vouches are keyed by target, then by voucher, and are
 * replaced, withdrawn and aged apart from the reports; the two meet in `choose_locked`, which
 * ranks a voucher by the link in its own report. Getters return copies, so nothing handed out
 * points into the tables once the lock is released.
 */
#include "agent/fleet/peer_reports.hpp"

#include "agent/discovery/fabric.hpp"

namespace fleet {

void PeerReports::record(PeerReport report, Instant now) {
  std::lock_guard lock(mu_);
  // Copied out first, because the report is moved into the map's value below while its node is
  // still needed as the key.
  auto id = report.node;
  unanswered_.erase(id);
  distrusting_.erase(id);
  reports_.insert_or_assign(id, std::pair{std::move(report), now});
}

void PeerReports::clear(const NodeId& node, bool refused) {
  std::lock_guard lock(mu_);
  reports_.erase(node);
  unanswered_.insert(node);
  // Set or erased on every failure, so only the latest one counts: a peer that refused and then
  // timed out stays unanswered but is no longer distrusting.
  if (refused) distrusting_.insert(node);
  else distrusting_.erase(node);
}

std::set<NodeId> PeerReports::unanswered() const {
  std::lock_guard lock(mu_);
  return unanswered_;
}

bool PeerReports::still_unanswered(const NodeId& node, bool refused) const {
  std::lock_guard lock(mu_);
  return unanswered_.contains(node) && !reports_.contains(node) && distrusting_.contains(node) == refused;
}

std::set<NodeId> PeerReports::distrusting() const {
  std::lock_guard lock(mu_);
  return distrusting_;
}

Reports PeerReports::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

namespace {

// A report with every member but its vouch list.
PeerReport without_vouches(const PeerReport& r) {
  // Built member by member so that the vouch list is not copied even briefly; a member added to
  // `PeerReport` must be added here too, or it silently takes its default.
  return PeerReport{.vitals = r.vitals,
                    .name = r.name,
                    .accelerator = r.accelerator,
                    .os = r.os,
                    .addresses = r.addresses,
                    .vouched = std::nullopt,
                    .node = r.node,
                    .version_max = r.version_max,
                    .can_launch = r.can_launch,
                    .link = r.link};
}

}  // namespace

Reports PeerReports::reports_without_vouches() const {
  std::lock_guard lock(mu_);
  Reports out;
  // The walk is already in key order, so the hint at the end spares a search for each insertion.
  for (const auto& [id, entry] : reports_)
    out.emplace_hint(out.end(), id, std::pair{without_vouches(entry.first), entry.second});
  return out;
}

PeerReports::About PeerReports::about(const NodeId& node) const {
  std::lock_guard lock(mu_);
  About out{.unanswered = unanswered_.contains(node), .distrusting = distrusting_.contains(node)};
  if (auto it = reports_.find(node); it != reports_.end()) out.report = without_vouches(it->second.first);
  return out;
}

std::optional<std::string> PeerReports::reported_address(const NodeId& node) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(node);
  if (it == reports_.end() || it->second.first.addresses.empty()) return std::nullopt;
  const auto& addresses = it->second.first.addresses;
  // Pairs compare rank first, so speed only decides between links of equal rank, and an unknown
  // speed counts as 0. With equal ranks and speeds 1000, unknown, 1000, the third address is
  // picked.
  auto key = [](const NodeAddress& a) { return std::pair{fabric::link_rank(a.class_), a.speed_mbps.value_or(0)}; };
  const NodeAddress* pick = &addresses.front();
  // Of equals the later address wins.
  for (const auto& a : addresses)
    if (key(a) >= key(*pick)) pick = &a;
  return pick->addr;
}

std::optional<std::uint32_t> PeerReports::version_max(const NodeId& node) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(node);
  if (it == reports_.end()) return std::nullopt;
  return it->second.first.version_max;
}

void PeerReports::record_vouches(const NodeId& voucher, const std::vector<VouchedPeer>& list, const NodeId& own,
                                 Instant now) {
  // Returns before anything is erased, so the voucher's earlier statements stand and go on ageing.
  if (list.size() > kMaxVouched) return;
  std::lock_guard lock(mu_);
  // Withdraws this voucher everywhere first, so a machine missing from the new list loses it; an
  // empty list therefore withdraws all it said.
  for (auto& [target, by] : vouches_) by.erase(voucher);
  for (const auto& peer : list) {
    if (peer.node == own || peer.node == voucher) continue;
    vouches_[peer.node].insert_or_assign(voucher, Vouch{peer, now});
  }
  // No target may keep an empty map, since `vouched_targets` lists keys without looking inside.
  std::erase_if(vouches_, [](const auto& entry) { return entry.second.empty(); });
}

void PeerReports::clear_vouches(const NodeId& node) {
  std::lock_guard lock(mu_);
  for (auto& [target, by] : vouches_) by.erase(node);
  std::erase_if(vouches_, [](const auto& entry) { return entry.second.empty(); });
}

std::vector<NodeId> PeerReports::expire_vouches(Instant now) {
  std::lock_guard lock(mu_);
  std::vector<NodeId> unvouched;
  for (auto it = vouches_.begin(); it != vouches_.end();) {
    // Age is cut to whole seconds: a vouch 119.9 seconds old counts as 119 and stays, one of 120
    // goes.
    std::erase_if(it->second, [&](const auto& v) { return !fresh_at(v.second.recorded_at, now); });
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    unvouched.push_back(it->first);
    it = vouches_.erase(it);
  }
  return unvouched;
}

std::vector<NodeId> PeerReports::vouched_targets() const {
  std::lock_guard lock(mu_);
  std::vector<NodeId> out;
  for (const auto& [target, by] : vouches_) out.push_back(target);
  return out;
}

// The caller must hold `mu_`, which is not recursive; `vouch_for` would deadlock if it called
// `choose_voucher` instead.
std::optional<NodeId> PeerReports::choose_locked(const NodeId& target) const {
  auto it = vouches_.find(target);
  if (it == vouches_.end()) return std::nullopt;
  std::optional<NodeId> best;
  int best_score = -1;
  for (const auto& [voucher, vouch] : it->second) {
    if (!vouch.peer.reachable) continue;
    auto report = reports_.find(voucher);
    // `clear` drops the report of a peer that failed its last dial, so such a peer is not chosen
    // however fresh its vouch.
    if (report == reports_.end()) continue;
    int score = fabric::link_rank(report->second.first.link);
    // Strictly greater, so of equal links the voucher lowest in `NodeId` order stays.
    if (score > best_score) {
      best = voucher;
      best_score = score;
    }
  }
  return best;
}

std::optional<NodeId> PeerReports::choose_voucher(const NodeId& target) const {
  std::lock_guard lock(mu_);
  return choose_locked(target);
}

std::optional<std::pair<NodeId, VouchedPeer>> PeerReports::vouch_for(const NodeId& target) const {
  std::lock_guard lock(mu_);
  auto it = vouches_.find(target);
  if (it == vouches_.end() || it->second.empty()) return std::nullopt;
  // Falls back to the first voucher in key order when none is usable, so a caller can still name
  // who vouches for the target, as a refused control route does.
  NodeId voucher = choose_locked(target).value_or(it->second.begin()->first);
  auto vouch = it->second.find(voucher);
  if (vouch == it->second.end()) return std::nullopt;
  return std::pair{voucher, vouch->second.peer};
}

}  // namespace fleet
