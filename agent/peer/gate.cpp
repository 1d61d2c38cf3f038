#include "agent/peer/gate.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peer::gate {

namespace {

namespace ip = boost::asio::ip;

ip::address source_of(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The source whose oldest connection gives way to a newcomer from a source holding `mine`:
// the one holding the most (the longest waiting of them on a tie), when that is at least two
// more, so that the move never leaves the newcomer's source holding more than the other.
Gate::Held* victim(Gate::Lane& lane, std::size_t mine, ip::address& from) {
  std::deque<Gate::Held>* most = nullptr;
  for (auto& [source, held] : lane.by_source) {
    if (held.empty()) continue;
    if (!most || held.size() > most->size() || (held.size() == most->size() && held.front().id < most->front().id)) {
      most = &held;
      from = source;
    }
  }
  if (!most || most->size() < mine + 2) return nullptr;
  return &most->front();
}

}  // namespace

Gate::~Gate() {
  for (Lane* lane : {&strangers, &proven})
    for (auto& [source, held] : lane->by_source)
      for (const Held& h : held) ::close(h.fd);
}

void Slot::release() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mu);
    Gate::Lane& lane = proven_ ? gate_->proven : gate_->strangers;
    if (auto it = lane.by_source.find(source_); it != lane.by_source.end()) {
      auto& held = it->second;
      for (auto h = held.begin(); h != held.end(); ++h) {
        if (h->id != id_) continue;
        ::close(h->fd);
        held.erase(h);
        --lane.open;
        break;
      }
      if (held.empty()) lane.by_source.erase(it);
    }
  }
  gate_.reset();
}

std::optional<Slot> take(const std::shared_ptr<Gate>& gate, const ip::address& address, int fd, bool proven) {
  const ip::address source = source_of(address);
  std::lock_guard lock(gate->mu);
  Gate::Lane& lane = proven ? gate->proven : gate->strangers;
  auto mine = lane.by_source.find(source);
  const std::size_t holding = mine == lane.by_source.end() ? 0 : mine->second.size();
  if (holding >= gate->per_source) return std::nullopt;
  if (lane.open >= gate->limit) {
    ip::address from;
    Gate::Held* oldest = victim(lane, holding, from);
    if (!oldest) return std::nullopt;
    // Its task sees the end of its stream and lets go of the rest.
    ::shutdown(oldest->fd, SHUT_RDWR);
    ::close(oldest->fd);
    auto& held = lane.by_source[from];
    held.pop_front();
    if (held.empty()) lane.by_source.erase(from);
    --lane.open;
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::nullopt;
  const std::uint64_t id = ++gate->next;
  lane.by_source[source].push_back(Gate::Held{id, dup});
  ++lane.open;
  return Slot(gate, source, id, proven);
}

}  // namespace peer::gate
