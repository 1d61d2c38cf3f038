#pragma once
// What the dialled peers said: each peer's last report, and the machines each vouches for.
// One lock covers both, since choosing a voucher reads them together.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agent/fleet/records.hpp"

namespace fleet {

class PeerReports {
 public:
  using Vouches = std::map<NodeId, std::map<NodeId, Vouch>>;

  void record(PeerReport report, Instant now);
  // Forgets the report of a peer the dialler failed to reach, and remembers that it failed:
  // `refused` when it answered and refused this node's certificate.
  void clear(const NodeId& node, bool refused = false);
  // Peers the dialler failed to reach on its last try: a sighting alone no longer makes them
  // paired, since they may be seen but no longer accept this node.
  std::set<NodeId> unanswered() const;
  // Marked unanswered and not reported since, the last time as `refused` says.
  bool still_unanswered(const NodeId& node, bool refused = false) const;
  // Of the unanswered, those that refused this node's certificate.
  std::set<NodeId> distrusting() const;
  Reports reports() const;
  // As `reports`, without the lists of the machines each peer vouches for, which a listing
  // never reads: copied with them, a fleet of peers that each vouch for the rest would be
  // copied once for each peer at every listing.
  Reports reports_without_vouches() const;
  // What the tables say of one peer: its report as `reports_without_vouches` gives it, and
  // whether its last dial failed (refused or not).
  struct About {
    std::optional<PeerReport> report;
    bool unanswered = false;
    bool distrusting = false;
  };
  About about(const NodeId& node) const;
  // The best reported address of `node` (best link, then speed; the later of equals).
  std::optional<std::string> reported_address(const NodeId& node) const;
  std::optional<std::uint32_t> version_max(const NodeId& node) const;

  // Replaces every statement of `voucher` by `list`; statements about `own` or the voucher
  // itself are left out.
  void record_vouches(const NodeId& voucher, const std::vector<VouchedPeer>& list, const NodeId& own, Instant now);
  void clear_vouches(const NodeId& node);
  // Returns the machines no voucher speaks for any more.
  std::vector<NodeId> expire_vouches(Instant now);
  std::vector<NodeId> vouched_targets() const;
  std::optional<NodeId> choose_voucher(const NodeId& target) const;
  std::optional<std::pair<NodeId, VouchedPeer>> vouch_for(const NodeId& target) const;

 private:
  std::optional<NodeId> choose_locked(const NodeId& target) const;

  mutable std::mutex mu_;
  Reports reports_;
  std::set<NodeId> unanswered_;
  std::set<NodeId> distrusting_;  // a part of `unanswered_`
  Vouches vouches_;
};

}  // namespace fleet
