/*
 * Turns a node's beacon into discovery TXT pairs and back, and carries received beacons to
 * subscribers over two lanes, one for pinned peers and one for the rest. A sender picks the lane
 * for each beacon, and a receiver looks at the pinned lane first. The instance and host names are
 * both derived from the node id.
 */
#include "agent/discovery/beacon.hpp"

#include "base/text.hpp"

namespace discovery {

namespace {

// The first of duplicate keys wins. The pointer reaches into `txt`, so it is good only while that
// stays alive and unchanged.
const std::string* first(const TxtPairs& txt, std::string_view key) {
  for (const auto& [k, v] : txt)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

TxtPairs Beacon::txt_properties() const {
  return {{"id", id.to_string()}, {"name", name.str()}, {"cl", can_launch ? "1" : "0"}, {"gpu", accelerator}};
}

std::optional<Beacon> Beacon::from_txt(const TxtPairs& txt, std::vector<boost::asio::ip::address> addresses,
                                       std::uint16_t port) {
  const std::string* id = first(txt, "id");
  // Only a missing or unparsable id rejects the record; the other keys fall back, so `cl` set to
  // "true" reads as unable to launch and a blank `gpu` as no accelerator.
  if (!id) return std::nullopt;
  auto parsed = fleet::NodeId::parse(*id);
  if (!parsed) return std::nullopt;
  const std::string* name = first(txt, "name");
  const std::string* cl = first(txt, "cl");
  const std::string* gpu = first(txt, "gpu");
  std::string_view accel = gpu ? base::text::trim(*gpu) : std::string_view();
  return Beacon{*parsed,
                fleet::DisplayName(name ? std::string_view(*name) : std::string_view("unnamed")),
                cl && *cl == "1",
                accel.empty() ? std::string() : fleet::DisplayName(accel).str(),
                std::move(addresses),
                port};
}

BeaconChannel BeaconChannel::make(std::size_t room) {
  // `room` sizes only the unpinned lane, so a crowd of other beacons takes no space from pinned
  // ones.
  return BeaconChannel(BeaconLane::make(kPinnedRoom), BeaconLane::make(room));
}

BeaconReceiver BeaconChannel::subscribe() const { return BeaconReceiver(pinned_.subscribe(), others_.subscribe()); }

bool BeaconChannel::send(Beacon beacon, bool pinned) {
  return pinned ? pinned_.send(std::move(beacon)) : others_.send(std::move(beacon));
}

// One lane is enough to count, as each subscription joins both.
std::size_t BeaconChannel::receivers() const { return others_.receivers(); }

std::optional<ReceivedBeacon> BeaconReceiver::try_recv() {
  if (auto got = pinned_.try_recv()) return got;
  return others_.try_recv();
}

std::optional<ReceivedBeacon> BeaconReceiver::poll() {
  auto pinned = pinned_.poll();
  if (pinned && pinned->value) return pinned;
  auto other = others_.poll();
  if (other && other->value) return other;
  // Both lanes end together, when the channel goes.
  if (pinned && other) return ReceivedBeacon{};
  return std::nullopt;
}

runtime::Task<ReceivedBeacon> BeaconReceiver::recv() {
  // Made once, on the executor of the first call, and given to both lanes before the first poll,
  // so either can wake the wait.
  if (!wake_) {
    wake_ = std::make_shared<runtime::Signal>(co_await runtime::asio::this_coro::executor);
    pinned_.wake_with(wake_);
    others_.wake_with(wake_);
  }
  for (;;) {
    if (auto got = poll()) co_return std::move(*got);
    co_await wake_->wait();
  }
}

// At most 24 characters, within DNS's 63 for a label; ids alike in their first 16 characters share
// a name, and the TXT `id` tells them apart.
std::string instance_name(const fleet::NodeId& id) { return "corvane-" + id.to_string().substr(0, 16); }

std::string host_name(const fleet::NodeId& id) { return instance_name(id) + ".local."; }

}  // namespace discovery
