/*
 * Turns a set of selected nodes into one rank assignment per node, or the first reason that cannot
 * be done. plan checks the selection first, then picks the head's address where the ranks meet,
 * rates the slowest link for a warning, and last numbers the ranks. Failures stay typed until
 * to_string words them, and refused flattens a refusal into the text a reply carries. No state is
 * kept between calls; the epoch is made apart by new_epoch and passed in.
 */
#include "agent/cluster/plan.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "agent/discovery/fabric.hpp"
#include "agent/discovery/rendezvous.hpp"
#include "base/overload.hpp"

namespace cluster {

namespace {

using fleet::LinkClass;
using fleet::NodeAddress;
using fleet::node::NodeDescriptor;

// Wireless, virtual and loopback links are never picked by class; an unverified link still is.
bool usable(LinkClass c) {
  return c == LinkClass::Roce || c == LinkClass::InfiniBand || c == LinkClass::Ethernet || c == LinkClass::Unverified;
}

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Whether `other` has a usable IPv4 address on the head address's network.
bool meets(const NodeAddress& head, const NodeDescriptor& other) {
  return std::any_of(other.addresses.begin(), other.addresses.end(), [&](const NodeAddress& a) {
    return usable(a.class_) && is_ipv4(a.addr) && rendezvous::shares_network(head.addr, head.prefix_len, a.addr);
  });
}

// Picks the head's best address that every other node can meet on, by link class first and speed
// second. The pointer chosen by the loop points into head.addresses, so it is good only while the
// descriptor is.
const NodeAddress* rendezvous_address(const NodeDescriptor& head, const std::vector<const NodeDescriptor*>& others) {
  const NodeAddress* best = nullptr;
  for (const NodeAddress& a : head.addresses) {
    // A prefix length of 0 covers every address, so it would say nothing about who shares the
    // network.
    if (!usable(a.class_) || a.prefix_len == 0) continue;
    // A head launched alone has nobody to meet, so its address need not be IPv4.
    if (!others.empty()) {
      if (a.prefix_len > 32 || !is_ipv4(a.addr)) continue;
      if (!std::all_of(others.begin(), others.end(), [&](const NodeDescriptor* o) { return meets(a, *o); })) continue;
    }
    // ">=" so that the later of two equal candidates wins.
    const int ra = fabric::link_rank(a.class_);
    const std::uint32_t sa = a.speed_mbps.value_or(0);
    // An unknown speed counts as 0, so it loses to a known one of the same class. Of two addresses
    // of one class, both at 10000 Mbps, the later in the list is taken.
    if (!best || ra > fabric::link_rank(best->class_) ||
        (ra == fabric::link_rank(best->class_) && sa >= best->speed_mbps.value_or(0)))
      best = &a;
  }
  // With no common network the head's preferred address is used all the same, so NoLink arises
  // only when that is null too.
  return best ? best : head.preferred_address();
}

// The name used in the link warning; nullopt means no warning. An unverified link gives none, as
// its real kind is not known.
std::optional<std::string_view> label(LinkClass c) {
  switch (c) {
    case LinkClass::Ethernet: return "Ethernet";
    case LinkClass::Wireless: return "Wi-Fi";
    case LinkClass::Virtual: return "virtual";
    case LinkClass::Loopback: return "loopback";
    case LinkClass::Roce:
    case LinkClass::InfiniBand:
    case LinkClass::Unverified: return std::nullopt;
  }
  return std::nullopt;
}

// Saturates where a plain cast would wrap: 70000 becomes 65535, not 4464.
std::uint16_t capped(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 65535)); }

}  // namespace

std::string to_string(const PlanError& e) {
  return std::visit(
      base::Overload{
          [](const PlanError::NodeCount& x) {
            return fmt::format("{} needs exactly {} nodes, {} selected", x.recipe, x.needed, x.selected);
          },
          [](const PlanError::CannotLaunch& x) { return fmt::format("{} cannot run a model: {}", x.node, x.reason); },
          [](const PlanError::NotPaired& x) {
            return fmt::format("{} is not paired; pair it before launching on it", x.node);
          },
          [](const PlanError::NoLink& x) { return fmt::format("{} has no usable network link for a cluster", x.head); },
          [](const PlanError::HeadNotSelected&) { return std::string("the head must be one of the selected nodes"); },
          [](const PlanError::DuplicateNode&) { return std::string("a node cannot take two ranks in one launch"); },
      },
      e.v);
}

base::Error to_error(const PlanError& e) { return base::Error(to_string(e)); }

std::string to_string(const RefusalReason& r) {
  return std::visit(
      base::Overload{
          [](const RefusalReason::RecipeMismatch& x) {
            // An empty head hash would leave a gap in the sentence, so it is spelled out.
            return fmt::format(
                "recipe {} differs between nodes: head has {}, this node has {}. Update both to the same corvanectl "
                "before launching.",
                x.recipe, x.head_hash.empty() ? std::string("(none sent)") : x.head_hash, x.own_hash);
          },
          [](const RefusalReason::Reserved& x) {
            return fmt::format(
                "this node is already reserved for a launch of {}; abort that launch, or wait {}s for the reservation "
                "to lapse, before starting another",
                x.recipe, x.seconds_left);
          },
          [](const RefusalReason::Unreachable& x) { return x.explanation; },
          [](const RefusalReason::RuntimeDown&) {
            return std::string("the container runtime is not answering on this node");
          },
          [](const RefusalReason::CannotLaunch& x) { return fmt::format("this node cannot run models: {}", x.reason); },
      },
      r.v);
}

// Only the words reach the asking side; which kind of refusal it was is not carried separately.
PrepareReply refused(const RefusalReason& r) { return PrepareReply{PrepareReply::Refused{to_string(r)}}; }

base::Result<ClusterPlan, PlanError> plan(std::string_view recipe, std::string_view recipe_hash,
                                          std::uint32_t world_size,
                                          std::span<const fleet::node::NodeDescriptor* const> nodes,
                                          const fleet::NodeId& head, const msg::Settings& settings,
                                          std::string epoch) {
  // Also what ties world_size to the list: past this point order.size() equals it. An empty
  // selection with a world size of 0 gets through here and ends as HeadNotSelected below.
  if (static_cast<std::uint64_t>(world_size) != nodes.size())
    return base::fail(PlanError{PlanError::NodeCount{std::string(recipe), world_size, nodes.size()}});

  // Nodes are checked in the order given, so the first bad one is reported. For each, a repeat is
  // found before pairing, and pairing before launchability.
  std::set<fleet::NodeId> seen;
  for (const NodeDescriptor* n : nodes) {
    if (!seen.insert(n->id).second) return base::fail(PlanError{PlanError::DuplicateNode{}});
    // This machine needs no pairing with itself.
    if (!n->is_local && n->pairing != fleet::node::PairingState::Paired)
      return base::fail(PlanError{PlanError::NotPaired{n->name.str()}});
    if (!n->launchability.can_launch)
      return base::fail(PlanError{PlanError::CannotLaunch{n->name.str(), n->launchability.reason}});
  }

  auto head_at = std::find_if(nodes.begin(), nodes.end(), [&](const NodeDescriptor* n) { return n->id == head; });
  if (head_at == nodes.end()) return base::fail(PlanError{PlanError::HeadNotSelected{}});
  const NodeDescriptor& lead = **head_at;
  std::vector<const NodeDescriptor*> others;
  for (const NodeDescriptor* n : nodes)
    if (n->id != head) others.push_back(n);

  const NodeAddress* master = rendezvous_address(lead, others);
  if (!master) return base::fail(PlanError{PlanError::NoLink{lead.name.str()}});

  // Judged on each node's preferred address, not on the master address chosen above, so the two
  // can differ. Nodes without a preferred address do not count; if none has one, the master's
  // class stands in.
  std::optional<LinkClass> slowest;
  for (const NodeDescriptor* n : nodes) {
    const NodeAddress* p = n->preferred_address();
    if (!p) continue;
    if (!slowest || fabric::link_rank(p->class_) < fabric::link_rank(*slowest)) slowest = p->class_;
  }
  ClusterPlan out;
  out.slowest_link = slowest.value_or(master->class_);
  if (auto shown = label(out.slowest_link))
    out.link_warning = fmt::format(
        "this cluster would run over {}, not RDMA. EP=2 decode is all-reduce bound, so expect several times lower "
        "throughput than the published numbers.",
        *shown);

  // Ordering by id bytes makes the ranks independent of the order in which the nodes were listed.
  // With head C and the others listed as B, A, the ranks are C = 0, A = 1, B = 2. Ids are distinct
  // here, because duplicates were turned away earlier.
  std::stable_sort(others.begin(), others.end(),
                   [](const NodeDescriptor* a, const NodeDescriptor* b) { return a->id.bytes() < b->id.bytes(); });
  std::vector<const NodeDescriptor*> order{&lead};
  order.insert(order.end(), others.begin(), others.end());
  // Apart from node and rank, each assignment is the same, so all ranks agree on where to meet and
  // how many they are.
  for (std::size_t i = 0; i < order.size(); ++i) {
    out.ranks.push_back(RankAssignment{
        .node = order[i]->id,
        .rank = capped(i),
        .world_size = capped(order.size()),
        .master_addr = master->addr,
        .master_port = kMasterPort,
        .recipe = std::string(recipe),
        .recipe_hash = std::string(recipe_hash),
        .settings = settings,
    });
  }
  out.epoch = std::move(epoch);
  out.recipe = std::string(recipe);
  return out;
}

base::Result<std::string> new_epoch() {
  std::array<unsigned char, 16> bytes{};
  ssize_t got = -1;
  // A signal can interrupt the call before it yields bytes; only that case is tried again.
  do {
    got = getrandom(bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  // Catches both an error (-1) and a short count, so an epoch is never built from bytes left at
  // zero.
  if (got != static_cast<ssize_t>(bytes.size())) return base::fail(base::Error(std::string(kNoEntropy)));
  std::string out;
  out.reserve(32);
  // The padding to two digits keeps the length fixed: byte 10 gives "0a", not "a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace cluster
