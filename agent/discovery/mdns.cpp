#include "agent/discovery/mdns.hpp"

#include <pthread.h>

#include <cstdio>

#include <system_error>

#include "base/text.hpp"

namespace discovery::mdns {

namespace asio = boost::asio;

struct MdnsDiscovery::OwnLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
};

MdnsDiscovery::MdnsDiscovery(std::unique_ptr<OwnLoop> loop, std::shared_ptr<Responder> responder)
    : loop_(std::move(loop)), responder_(std::move(responder)) {}

MdnsDiscovery::~MdnsDiscovery() {
  responder_->stop();
  if (loop_) {
    loop_->guard.reset();
    if (loop_->thread.joinable()) loop_->thread.join();
  }
}

base::Result<std::unique_ptr<MdnsDiscovery>> MdnsDiscovery::create(ResponderOptions options) {
  auto loop = std::make_unique<OwnLoop>();
  auto responder = BASE_TRY_CTX(Responder::start(loop->io, std::move(options)), "starting the mDNS responder");
  try {
    loop->thread = std::thread([io = &loop->io] {
      pthread_setname_np(pthread_self(), "corvane-mdnsd");
      // A handler that throws loses its packet, not the responder.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "mDNS responder: %s\n", e.what());
        }
      }
    });
  } catch (const std::system_error& e) {
    responder->stop();
    return base::fail(base::Error(e.what()).context("starting the mDNS responder"));
  }
  return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(std::move(loop), std::move(responder)));
}

base::Result<std::unique_ptr<MdnsDiscovery>> MdnsDiscovery::create_on(asio::io_context& io, ResponderOptions options) {
  auto responder = BASE_TRY_CTX(Responder::start(io, std::move(options)), "starting the mDNS responder");
  return std::unique_ptr<MdnsDiscovery>(new MdnsDiscovery(nullptr, std::move(responder)));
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

namespace {

// Turns resolved services into beacons until the events end or nobody listens.
void forward(Receiver<ServiceEvent>& events, Sender<Beacon>& beacons) {
  while (auto event = events.recv()) {
    const auto* resolved = std::get_if<Resolved>(&*event);
    if (!resolved) continue;
    TxtPairs txt;
    for (const auto& [k, v] : resolved->txt)
      txt.emplace_back(base::text::from_utf8_lossy(k), v && base::text::is_valid_utf8(*v) ? *v : std::string());
    auto beacon = Beacon::from_txt(txt, resolved->addresses, resolved->port);
    if (!beacon) continue;
    if (!beacons.send(std::move(*beacon))) return;
  }
}

}  // namespace

base::Result<BeaconReceiver> MdnsDiscovery::browse() {
  auto events = std::make_shared<Receiver<ServiceEvent>>(responder_->browse(dns::Name::parse(kServiceType)));
  auto [tx, rx] = channel<Beacon>();
  try {
    std::thread([events, tx = std::move(tx)]() mutable {
      pthread_setname_np(pthread_self(), "corvanectl-mdns");
      try {
        forward(*events, tx);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "mDNS browse thread: %s\n", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error(e.what()).context("spawning the discovery thread"));
  }
  return std::move(rx);
}

}  // namespace discovery::mdns
