#include "agent/peer/gate.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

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

// Whether the caller on `fd` has sent its first bytes: the task that would say so may not
// have run yet, and a caller that talks is not silent.
bool talked(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The victim, once each silent candidate that has in fact talked has been ranked as having
// begun its handshake.
std::optional<Victim> victim_heard(Gate& gate, Gate::Lane& lane, std::size_t mine) {
  for (;;) {
    auto out = victim(lane, mine);
    if (!out || out->held->stage != Stage::silent || !talked(out->held->fd)) return out;
    out->held->stage = Stage::handshaking;
    out->held->since = ++gate.next;
  }
}

// The displacements `debt` still counts at `now`: a step is forgiven per longest pause of quiet.
unsigned owed(const Gate::Debt& debt, TimePoint now) {
  if (now <= debt.last) return debt.steps;
  const auto quiet = static_cast<unsigned long long>((now - debt.last) / kLongestPause);
  return quiet >= debt.steps ? 0 : debt.steps - static_cast<unsigned>(quiet);
}

// The steps whose pause is the longest: more would only take longer to forgive.
constexpr unsigned kTopSteps =
    1u + static_cast<unsigned>(std::countr_zero(static_cast<unsigned long long>(kLongestPause / kFirstPause)));

std::chrono::steady_clock::duration pause_after(unsigned steps) {
  if (steps == 0) return {};
  const auto doubled = kFirstPause * (1LL << std::min(steps - 1, 16u));
  return std::min<std::chrono::steady_clock::duration>(doubled, kLongestPause);
}

TimePoint paid_at(const Gate::Debt& debt, TimePoint now) { return debt.last + pause_after(owed(debt, now)); }

bool paid(const std::map<ip::address, Gate::Debt>& debts, const ip::address& key, TimePoint now) {
  auto it = debts.find(key);
  return it == debts.end() || now >= paid_at(it->second, now);
}

// A source by its own pace, as the lane remembers it; while its memory is full (so that it may
// have forgotten the source), by its prefix's as well.
bool may_displace(const Gate::Lane& lane, const ip::address& source, TimePoint now) {
  if (!paid(lane.debts, source, now)) return false;
  return lane.debts.size() < kRemembered || paid(lane.prefix_debts, prefix_of(source), now);
}

void add_step(std::map<ip::address, Gate::Debt>& debts, const ip::address& key, TimePoint now) {
  auto it = debts.find(key);
  if (it == debts.end()) {
    if (debts.size() >= kRemembered) {
      // Only a displacement adds a key, and each costs its handshake; the scan is cheap beside it.
      auto oldest = std::min_element(debts.begin(), debts.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      debts.erase(oldest);
    }
    it = debts.emplace(key, Gate::Debt{}).first;
  }
  Gate::Debt& debt = it->second;
  debt.steps = std::min(owed(debt, now) + 1, kTopSteps);
  debt.last = now;
}

void charge(Gate& gate, Gate::Lane& lane, const ip::address& source, TimePoint now) {
  if (lane.debts.size() >= kRemembered) {
    add_step(lane.prefix_debts, prefix_of(source), now);
    gate.prefix_changes.fetch_add(1, std::memory_order_relaxed);
  }
  add_step(lane.debts, source, now);
}

// A caller from `source` completed a handshake or proved a pinned key. The source stays
// remembered, owing nothing, so that forgiving it makes no room for a forgotten one. Its
// prefix is forgiven only a step: others may churn from it.
void forgive(Gate& gate, Gate::Lane& lane, const ip::address& source) {
  if (auto it = lane.debts.find(source); it != lane.debts.end()) it->second.steps = 0;
  auto it = lane.prefix_debts.find(prefix_of(source));
  if (it == lane.prefix_debts.end()) return;
  gate.prefix_changes.fetch_add(1, std::memory_order_relaxed);
  if (it->second.steps <= 1)
    lane.prefix_debts.erase(it);
  else
    --it->second.steps;
}

Gate::Held* find(Gate::Lane& lane, const ip::address& source, std::uint64_t id) {
  auto it = lane.by_source.find(source);
  if (it == lane.by_source.end()) return nullptr;
  for (Gate::Held& h : it->second)
    if (h.id == id) return &h;
  return nullptr;
}

}  // namespace

ip::address prefix_of(const ip::address& source) {
  if (source.is_v4()) return ip::make_address_v4(source.to_v4().to_uint() & 0xffffff00u);
  auto bytes = source.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

Gate::~Gate() {
  for (Lane* lane : {&strangers, &proven})
    for (auto& [source, held] : lane->by_source)
      for (const Held& h : held) ::close(h.fd);
}

std::size_t unproved_tasks(Gate& gate) {
  std::lock_guard lock(gate.mu);
  return gate.tasks;
}

std::vector<Paced> paced_prefixes(Gate& gate, TimePoint now) {
  std::vector<Paced> out;
  {
    std::lock_guard lock(gate.mu);
    for (const auto& [prefix, debt] : gate.strangers.prefix_debts)
      if (const TimePoint until = paid_at(debt, now); now < until) out.push_back(Paced{prefix, until});
  }
  std::sort(out.begin(), out.end(), [](const Paced& a, const Paced& b) { return a.until > b.until; });
  return out;
}

bool Slot::reached(Stage stage) {
  if (!gate_) return false;
  std::lock_guard lock(gate_->mu);
  Gate::Lane& lane = proven_ ? gate_->proven : gate_->strangers;
  if (stage == Stage::joining) forgive(*gate_, lane, source_);
  Gate::Held* held = find(lane, source_, id_);
  if (!held) return false;
  if (held->stage >= stage) return true;
  held->stage = stage;
  held->since = ++gate_->next;
  return true;
}

bool Slot::held() const {
  if (!gate_) return false;
  std::lock_guard lock(gate_->mu);
  return find(proven_ ? gate_->proven : gate_->strangers, source_, id_) != nullptr;
}

void Slot::proved() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mu);
    forgive(*gate_, proven_ ? gate_->proven : gate_->strangers, source_);
  }
  release();
}

void Slot::release() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mu);
    --gate_->tasks;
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

std::optional<Slot> take(const std::shared_ptr<Gate>& gate, const ip::address& address, int fd, bool proven,
                         TimePoint now) {
  const ip::address source = source_of(address);
  std::lock_guard lock(gate->mu);
  Gate::Lane& lane = proven ? gate->proven : gate->strangers;
  auto mine = lane.by_source.find(source);
  const std::size_t holding = mine == lane.by_source.end() ? 0 : mine->second.size();
  if (holding >= gate->per_source) return std::nullopt;
  std::optional<Victim> gives_way;
  if (lane.open >= gate->limit) {
    if (!may_displace(lane, source, now)) return std::nullopt;
    gives_way = victim_heard(*gate, lane, holding);
    if (!gives_way) return std::nullopt;
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::nullopt;
  if (gives_way) {
    charge(*gate, lane, source, now);
    // Its task sees the end of its stream, and its slot says it gave way.
    ::shutdown(gives_way->held->fd, SHUT_RDWR);
    ::close(gives_way->held->fd);
    auto& held = lane.by_source[gives_way->from];
    held.erase(gives_way->held);
    if (held.empty()) lane.by_source.erase(gives_way->from);
    --lane.open;
  }
  const std::uint64_t id = ++gate->next;
  lane.by_source[source].push_back(Gate::Held{id, dup, Stage::silent, id});
  ++lane.open;
  ++gate->tasks;
  return Slot(gate, source, id, proven);
}

}  // namespace peer::gate
