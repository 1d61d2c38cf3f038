#include "agent/discovery/mdns.hpp"

#include <map>

#include "base/text.hpp"

namespace discovery::mdns {

MdnsDiscovery::MdnsDiscovery(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}

MdnsDiscovery::~MdnsDiscovery() { responder_->stop(); }

base::Result<std::unique_ptr<MdnsDiscovery>> MdnsDiscovery::create(const runtime::Executor& ex,
                                                                   ResponderOptions options) {
  auto responder = BASE_TRY_CTX(Responder::start(ex, std::move(options)), "starting the mDNS responder");
  return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(std::move(responder)));
}

base::Status MdnsDiscovery::advertise(const Beacon& beacon) {
  std::string instance = instance_name(beacon.id);
  auto service = BASE_TRY_CTX(build_service(instance, kServiceType, host_name(beacon.id), beacon.port, beacon.addresses,
                             beacon.txt_properties()), "building the service record");
  std::string full = service.instance.text();
  responder_->publish(std::move(service));
  std::lock_guard lock(mu_);
  registered_ = std::move(full);
  return {};
}

base::Status MdnsDiscovery::withdraw() {
  std::optional<std::string> name;
  {
    std::lock_guard lock(mu_);
    name.swap(registered_);
  }
  if (!name) return {};
  // The stored name is the instance label (no dots in it) followed by the type.
  responder_->unpublish(dns::Name::parse(*name));
  return {};
}

void MdnsDiscovery::links_changed() { responder_->links_changed(); }

std::optional<std::string> MdnsDiscovery::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::optional<Beacon> beacon_of(const Resolved& service) {
  TxtPairs txt;
  for (const auto& [k, v] : service.txt)
    txt.emplace_back(base::text::from_utf8_lossy(k), v && base::text::is_valid_utf8(*v) ? *v : std::string());
  auto beacon = Beacon::from_txt(txt, service.addresses, service.port);
  if (!beacon) return beacon;
  beacon->source = service.source;
  beacon->lifetime = service.lifetime;
  return beacon;
}

base::Result<BeaconReceiver> MdnsDiscovery::browse(Pinned pinned) { return browse(kBeaconRoom, std::move(pinned)); }

// The first `id` counts, as `Beacon::from_txt` reads it; the instance and host names are
// compared as DNS compares them, without regard to case.
Favoured favour_pinned(Pinned pinned) {
  if (!pinned) return {};
  return [pinned = std::move(pinned)](const dns::Name& instance, const dns::Name& host,
                                      const std::vector<std::string>& txt) {
    for (const std::string& s : txt) {
      if (!s.starts_with("id=")) continue;
      auto id = fleet::NodeId::parse(std::string_view(s).substr(3));
      return id && !instance.labels.empty() && dns::Name{{instance.labels.front()}} == dns::Name{{instance_name(*id)}} &&
             host == dns::Name::parse(host_name(*id)) && pinned(*id);
    }
    return false;
  };
}

namespace {

// How often one pinned node's instance may use the pinned lane; its beacons in between go
// the strangers' way. A pinned node's instance name can still be claimed by anyone on the
// link, and this keeps what such a claim costs the reader to a beacon a second.
constexpr std::chrono::seconds kPinnedPace{1};

}  // namespace

BeaconReceiver MdnsDiscovery::browse(std::size_t room, Pinned pinned) {
  auto tx = BeaconChannel::make(room);
  auto rx = tx.subscribe();
  // Runs on the responder's strand. A full lane drops its oldest beacon and the reader
  // learns how many it lost; a reader that went away ends the browse.
  // The pinned lane is for the instances the cache favours (a pinned node's own name and
  // host), never for whatever names a pinned id in its TXT.
  std::map<fleet::NodeId, Clock::time_point> paced;
  responder_->browse(
      dns::Name::parse(kServiceType),
      [tx, paced = std::move(paced)](ServiceEvent event) mutable {
        const auto* resolved = std::get_if<Resolved>(&event);
        if (!resolved) return tx.receivers() > 0;
        auto beacon = beacon_of(*resolved);
        if (!beacon) return tx.receivers() > 0;
        bool lane = false;
        if (resolved->favoured) {
          const auto now = Clock::now();
          // At most one entry per favoured instance, and those are few; what is stale goes.
          if (paced.size() > kPinnedRoom)
            std::erase_if(paced, [&](const auto& p) { return now - p.second >= kPinnedPace; });
          auto [at, fresh] = paced.try_emplace(beacon->id, now);
          lane = fresh || now - at->second >= kPinnedPace;
          if (lane) at->second = now;
        }
        return tx.send(std::move(*beacon), lane);
      },
      favour_pinned(std::move(pinned)));
  return rx;
}

}  // namespace discovery::mdns
