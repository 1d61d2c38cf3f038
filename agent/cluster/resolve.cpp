// Turning the page's choice of machines into ranks the driver can address: the plan, then
// for each rank whether this machine serves it or where the other machine is dialled.

#include "agent/cluster/driver.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/ip/address_v4.hpp>

#include "agent/cluster/plan.hpp"
#include "agent/cluster/driver.hpp"
#include "agent/discovery/rendezvous.hpp"

namespace clusterdriver {

namespace {

using fleet::node::NodeDescriptor;

// Only "a.b.c.d:port" reads: an IPv6 text gets no brackets, so it never does.
std::optional<peertransport::Endpoint> socket_address(const std::string& addr, std::uint16_t port) {
  if (addr.find(':') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address_v4(addr, ec);
  if (ec) return std::nullopt;
  return peertransport::Endpoint(ip, port);
}

// The rank-0 setting "port" when it is an integer that fits a port.
std::optional<std::uint16_t> port_setting(const msg::Settings& settings) {
  auto it = settings.find("port");
  if (it == settings.end()) return std::nullopt;
  const auto* n = std::get_if<std::int64_t>(&it->second.value);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

struct Picked {
  std::vector<NodeDescriptor> listed;          // the fleet's list, kept alive for the pointers
  std::vector<const NodeDescriptor*> chosen;   // in the order selected
};

// The first listed descriptor of each selected id; missing ones fail, or are skipped.
std::optional<Picked> pick(fleet::FleetView& fleet, const std::vector<fleet::NodeId>& nodes, bool skip_missing) {
  Picked p{fleet.nodes(), {}};
  for (const auto& id : nodes) {
    auto it = std::find_if(p.listed.begin(), p.listed.end(), [&](const NodeDescriptor& d) { return d.id == id; });
    if (it != p.listed.end()) {
      p.chosen.push_back(&*it);
    } else if (!skip_missing) {
      return std::nullopt;
    }
  }
  return p;
}

std::uint32_t count_of(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Outcome<ResolvedCluster> ClusterDriver::resolve(const std::string& recipe, const std::vector<fleet::NodeId>& nodes,
                                                const fleet::NodeId& head, const msg::Settings& settings,
                                                std::string epoch) {
  auto picked = pick(*parts_.fleet, nodes, false);
  if (!picked) return base::fail(std::string("one of those machines is not in this fleet"));
  auto hash = parts_.host->recipe_hash(recipe);
  if (!hash) return base::fail(hash.error().alternate());
  auto plan = cluster::plan(recipe, *hash, count_of(nodes.size()), picked->chosen, head, settings, epoch);
  if (!plan) return base::fail(cluster::to_string(plan.error()));

  ResolvedCluster out;
  out.epoch = std::move(epoch);
  for (auto& assignment : plan->ranks) {
    auto it = std::find_if(picked->chosen.begin(), picked->chosen.end(),
                           [&](const NodeDescriptor* d) { return d->id == assignment.node; });
    const NodeDescriptor& d = **it;
    RankTarget target = Local{};
    if (!d.is_local) {
      // Asked afresh: this machine's own addresses may have changed since the plan.
      std::vector<fleet::NodeAddress> own;
      for (const auto& n : parts_.fleet->nodes()) {
        if (n.is_local) {
          own = n.addresses;
          break;
        }
      }
      auto best = rendezvous::best_reachable(d.addresses, own);
      if (!best) return base::fail(fmt::format("{} has no usable network link", d.name.str()));
      auto at = socket_address(best->addr, parts_.peer_port);
      if (!at) return base::fail(fmt::format("{} has an address we cannot dial", d.name.str()));
      target = *at;
    }
    out.ranks.push_back(ResolvedRank{std::move(assignment), d.name, target});
  }

  std::optional<std::uint16_t> port;
  if (!out.ranks.empty()) port = port_setting(out.ranks.front().assignment.settings);
  if (!port) {
    auto recipe_default = parts_.host->recipe_port(recipe);
    if (recipe_default) port = *recipe_default;
  }
  out.port = port.value_or(kDefaultServePort);
  return out;
}

std::optional<std::string> ClusterDriver::link_warning(const std::string& recipe,
                                                       const std::vector<fleet::NodeId>& nodes,
                                                       const fleet::NodeId& head, const msg::Settings& settings) {
  auto picked = pick(*parts_.fleet, nodes, true);
  auto hash = parts_.host->recipe_hash(recipe);
  if (!picked || !hash) return std::nullopt;
  auto plan = cluster::plan(recipe, *hash, count_of(nodes.size()), picked->chosen, head, settings,
                            std::string(cluster::kPreviewEpoch));
  if (!plan) return std::nullopt;
  return plan->link_warning;
}

}  // namespace clusterdriver
