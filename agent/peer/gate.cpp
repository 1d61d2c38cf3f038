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
Gate::Held* victim(Gate& gate, std::size_t mine, ip::address& from) {
  std::deque<Gate::Held>* most = nullptr;
  for (auto& [source, held] : gate.by_source) {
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
  for (auto& [source, held] : by_source)
    for (const Held& h : held) ::close(h.fd);
}

void Slot::release() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mu);
    if (auto it = gate_->by_source.find(source_); it != gate_->by_source.end()) {
      auto& held = it->second;
      for (auto h = held.begin(); h != held.end(); ++h) {
        if (h->id != id_) continue;
        ::close(h->fd);
        held.erase(h);
        --gate_->open;
        break;
      }
      if (held.empty()) gate_->by_source.erase(it);
    }
  }
  gate_.reset();
}

std::optional<Slot> take(const std::shared_ptr<Gate>& gate, const ip::address& address, int fd) {
  const ip::address source = source_of(address);
  std::lock_guard lock(gate->mu);
  auto mine = gate->by_source.find(source);
  const std::size_t holding = mine == gate->by_source.end() ? 0 : mine->second.size();
  if (holding >= gate->per_source) return std::nullopt;
  if (gate->open >= gate->limit) {
    ip::address from;
    Gate::Held* oldest = victim(*gate, holding, from);
    if (!oldest) return std::nullopt;
    // Its task sees the end of its stream and lets go of the rest.
    ::shutdown(oldest->fd, SHUT_RDWR);
    ::close(oldest->fd);
    auto& held = gate->by_source[from];
    held.pop_front();
    if (held.empty()) gate->by_source.erase(from);
    --gate->open;
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::nullopt;
  const std::uint64_t id = ++gate->next;
  gate->by_source[source].push_back(Gate::Held{id, dup});
  ++gate->open;
  return Slot(gate, source, id);
}

}  // namespace peer::gate
