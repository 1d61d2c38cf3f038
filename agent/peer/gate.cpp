#include "agent/peer/gate.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace peer::gate {

namespace {

namespace ip = boost::asio::ip;

ip::address source_of(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Whether `a` has made less progress than `b`, or as much and for longer.
bool behind(const Gate::Held& a, const Gate::Held& b) {
  return a.stage != b.stage ? a.stage < b.stage : a.since < b.since;
}

struct Victim {
  ip::address from;
  std::deque<Gate::Held>::iterator held;
};

// The connection that gives way to a newcomer from a source holding `mine`: of the sources
// holding the most when that is at least two more, else of those holding one more (whose
// places the two sources then swap), the one that has made the least progress for longest.
// None when no source holds more than the newcomer's.
std::optional<Victim> victim(Gate::Lane& lane, std::size_t mine) {
  std::size_t most = 0;
  for (const auto& [source, held] : lane.by_source) most = std::max(most, held.size());
  if (most <= mine) return std::nullopt;
  const std::size_t from = most >= mine + 2 ? most : mine + 1;
  std::optional<Victim> out;
  for (auto& [source, held] : lane.by_source) {
    if (held.size() != from) continue;
    auto last = std::min_element(held.begin(), held.end(), behind);
    if (!out || behind(*last, *out->held)) out = Victim{source, last};
  }
  return out;
}

Gate::Held* find(Gate::Lane& lane, const ip::address& source, std::uint64_t id) {
  auto it = lane.by_source.find(source);
  if (it == lane.by_source.end()) return nullptr;
  for (Gate::Held& h : it->second)
    if (h.id == id) return &h;
  return nullptr;
}

}  // namespace

Gate::~Gate() {
  for (Lane* lane : {&strangers, &proven})
    for (auto& [source, held] : lane->by_source)
      for (const Held& h : held) ::close(h.fd);
}

void Slot::reached(Stage stage) {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu);
  Gate::Held* held = find(proven_ ? gate_->proven : gate_->strangers, source_, id_);
  if (!held || held->stage >= stage) return;
  held->stage = stage;
  held->since = ++gate_->next;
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
    auto gives_way = victim(lane, holding);
    if (!gives_way) return std::nullopt;
    // Its task sees the end of its stream and lets go of the rest.
    ::shutdown(gives_way->held->fd, SHUT_RDWR);
    ::close(gives_way->held->fd);
    auto& held = lane.by_source[gives_way->from];
    held.erase(gives_way->held);
    if (held.empty()) lane.by_source.erase(gives_way->from);
    --lane.open;
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::nullopt;
  const std::uint64_t id = ++gate->next;
  lane.by_source[source].push_back(Gate::Held{id, dup, Stage::silent, id});
  ++lane.open;
  return Slot(gate, source, id, proven);
}

}  // namespace peer::gate
