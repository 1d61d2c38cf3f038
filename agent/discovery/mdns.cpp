#include "agent/discovery/mdns.hpp"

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

namespace {

// A pinned node's own instance: its TXT names the node, and the instance carries the name
// that node advertises, so that made-up instances naming a pinned node claim one place at
// most, the node's own.
Favoured favour_pinned(Pinned pinned) {
  if (!pinned) return {};
  return [pinned = std::move(pinned)](const dns::Name& instance, const std::vector<std::string>& txt) {
    for (const std::string& s : txt) {
      if (!s.starts_with("id=")) continue;
      // The first `id` counts, as `Beacon::from_txt` reads it.
      auto id = fleet::NodeId::parse(std::string_view(s).substr(3));
      return id && !instance.labels.empty() && dns::Name{{instance.labels.front()}} == dns::Name{{instance_name(*id)}} &&
             pinned(*id);
    }
    return false;
  };
}

}  // namespace

BeaconReceiver MdnsDiscovery::browse(std::size_t room, Pinned pinned) {
  auto tx = BeaconChannel::make(room);
  auto rx = tx.subscribe();
  // Runs on the responder's strand. A full lane drops its oldest beacon and the reader
  // learns how many it lost; a reader that went away ends the browse.
  auto favoured = favour_pinned(pinned);
  responder_->browse(
      dns::Name::parse(kServiceType),
      [tx, pinned = std::move(pinned)](ServiceEvent event) mutable {
        const auto* resolved = std::get_if<Resolved>(&event);
        if (!resolved) return tx.receivers() > 0;
        auto beacon = beacon_of(*resolved);
        if (!beacon) return tx.receivers() > 0;
        const bool is_pinned = pinned && pinned(beacon->id);
        return tx.send(std::move(*beacon), is_pinned);
      },
      std::move(favoured));
  return rx;
}

}  // namespace discovery::mdns
