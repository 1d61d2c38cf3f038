#include "agent/peer/dialler.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include "agent/identity/pinning.hpp"
#include "agent/peer/control.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/in_turn.hpp"
#include "agent/runtime/expire.hpp"
#include "agent/runtime/interval.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"

namespace agent::daemon {

namespace {

namespace asio = boost::asio;
using peer::link::tcp;
using peer::wire::PeerFrame;
using runtime::Clock;
using runtime::Task;

Task<> close_after(Clock& clock, Clock::duration limit, tcp::socket& socket) {
  if (!co_await runtime::expire_after(clock, limit)) co_return;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The frame the peer sends behind its hello, when it comes within `limit`.
Task<std::optional<PeerFrame>> frame_within(peer::link::TlsStream& stream, Clock& clock, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto reading = peer::wire::read_frame(stream);
  auto closing = close_after(clock, limit, stream.next_layer());
  auto race = std::move(reading) || std::move(closing);
  auto r = co_await std::move(race);
  if (r.index() != 0) co_return std::nullopt;
  auto got = std::get<0>(std::move(r));
  if (!got) co_return std::nullopt;
  co_return std::move(got).value();
}

std::optional<asio::ip::address> ip_of(const std::string& text) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

// A pass reads peers.json; a disk that takes longer is wedged and the pass is skipped.
constexpr std::chrono::seconds kFleetReadLimit{5};

// Runs `job` on the pool within `limit`.
template <class F>
Task<base::Result<std::invoke_result_t<F&>>> blocking(const DiallerInputs& in, std::string what, F job) {
  auto running = in.pool->run_for(*in.clock, std::move(what), kFleetReadLimit, std::move(job));
  auto got = co_await std::move(running);
  co_return got;
}

// A peer's row, read on the pool (a listing reads the pins); nothing when it cannot be read.
Task<std::optional<fleet::node::NodeDescriptor>> row_of(const DiallerInputs& in, const fleet::NodeId& node) {
  auto job = [fleet = in.fleet, node] { return fleet->row(node); };
  auto reading = blocking(in, "the dialled peer's row", std::move(job));
  auto row = co_await std::move(reading);
  if (!row.ok()) co_return std::nullopt;
  co_return std::move(*row);
}

void publish_row(runtime::Broadcast<msg::server::ServerMsg>::Sender events, fleet::node::NodeDescriptor row) {
  using msg::fleet::FleetEvent;
  events.send(msg::server::ServerMsg{msg::server::ServerMsg::FleetEvent{FleetEvent{FleetEvent::NodeChanged{std::move(row)}}}});
}

// Whether a page would show the row differently: reachability, pairing state, launchability
// and why not (a peer that stopped trusting this node is not an outage).
bool standing_differs(const std::optional<fleet::node::NodeDescriptor>& a,
                      const std::optional<fleet::node::NodeDescriptor>& b) {
  if (!a || !b) return a.has_value() != b.has_value();
  return a->pairing != b->pairing || a->launchability != b->launchability;
}

Task<> remember(const DiallerInputs& in, fleet::NodeId node, std::string address) {
  auto job = [pins = in.pins, node, address] {
    // Peers are dialled several at once: one rewrite of peers.json at a time, so that none
    // is lost to another made from the same older file.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    (void)fleet::pinning::remember_address(pins, node, address);
  };
  // A rewrite that does not finish in time is left to its thread; the next pass tries again.
  auto rewriting = in.pool->run_for(*in.clock, "remembering a peer's address", 5s, job);
  (void)co_await std::move(rewriting);
}

// What one address said: the peer's hello and the vitals behind it, or whether it answered
// as the peer and refused this node.
struct Greeting {
  std::optional<peer::link::PeerIntro> hello;
  std::optional<fleet::node::NodeVitals> vitals;
  bool refused = false;
};

Task<Greeting> greet(const DiallerInputs& in, const fleet::NodeId& node, tcp::endpoint addr) {
  Greeting out;
  auto dialling = peer::link::dial(in.pins, addr, *in.identity, node, *in.clock, in.limits);
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return out;
  peer::link::SelfIntro intro = peer::control::control_intro(*in.fleet);
  const std::vector<fleet::NodeAddress> addresses = in.fleet->addresses();
  peer::link::Link stream = std::move(dialled).value();
  auto introducing = peer::link::introduce(*stream, addr, intro, addresses, *in.clock, in.limits);
  auto got = co_await std::move(introducing);
  if (!got) {
    out.refused = peer::tls::refused_this_machine(got.error());
    co_return out;
  }
  out.hello = std::move(got).value();
  auto reading = frame_within(*stream, *in.clock, in.vitals);
  auto behind = co_await std::move(reading);
  if (behind)
    if (auto* v = std::get_if<PeerFrame::Vitals>(&behind->v)) out.vitals = std::move(v->vitals);
  co_return out;
}

// A try at one of a peer's addresses that has not ended this long after it began gets the
// next address tried beside it.
constexpr std::chrono::milliseconds kNextAddressAfter{250};

// Where a peer may be, in the order they are tried, and what the tries made of them.
struct Candidates {
  std::vector<std::pair<tcp::endpoint, std::string>> at;  // and the text it was given as
  Clock::time_point last_dialled{};
  Greeting greeting;
};

Task<peer::Turn> greet_at(const DiallerInputs& in, const fleet::NodeId& node, Candidates& c, std::size_t i,
                          const bool& over) {
  const tcp::endpoint addr = c.at[i].first;
  c.last_dialled = in.clock->now();
  auto greeting_one = greet(in, node, addr);
  Greeting one = co_await std::move(greeting_one);
  if (over) co_return peer::Turn::Next;  // another address answered meanwhile
  c.greeting.refused = c.greeting.refused || one.refused;
  if (one.hello) {
    c.greeting.hello = std::move(one.hello);
    c.greeting.vitals = std::move(one.vitals);
    co_return peer::Turn::Done;
  }
  // Nothing there spoke as the peer: an announcement of it there is tried after the others.
  if (!one.refused) in.fleet->unproven(node, addr.address(), addr.port());
  // It called meanwhile: rather than try on where it used to be, the next pass, at once,
  // dials it where it called from.
  co_return in.backoff->called_meanwhile(node) ? peer::Turn::Stop : peer::Turn::Next;
}

// Whether the peer answered: at `addr` or, failing that there, where it last proved itself.
// The addresses are tried in turn, each beside the one before once that has taken a while.
Task<bool> dial_one(const DiallerInputs& in, fleet::DialTarget entry, tcp::endpoint first) {
  Candidates c;
  c.at.emplace_back(first, entry.address);
  for (const fleet::DialAt& at : entry.fallbacks) {
    auto endpoint = peer::control::endpoint_from(at.address, at.port.value_or(in.peer_port));
    auto same = [&](const auto& known) { return known.first == *endpoint; };
    if (endpoint && std::none_of(c.at.begin(), c.at.end(), same)) c.at.emplace_back(*endpoint, at.address);
  }
  auto greet_one = [&in, &node = entry.node, &c](std::size_t i, const bool& over) {
    return greet_at(in, node, c, i, over);
  };
  auto trying = peer::in_turn(*in.clock, c.at.size(), kNextAddressAfter, greet_one);
  const std::optional<std::size_t> answered = co_await std::move(trying);
  Greeting& greeting = c.greeting;
  const tcp::endpoint addr = c.at[answered.value_or(0)].first;
  const std::string text = c.at[answered.value_or(0)].second;
  std::optional<peer::link::PeerIntro>& hello = greeting.hello;
  std::optional<fleet::node::NodeVitals>& vitals = greeting.vitals;
  const bool refused = greeting.refused;
  if (!hello) {
    in.backoff->failed(entry, c.last_dialled, in.clock->now());
    // A peer that failed its last try the same way changes nothing a page shows: its row is
    // not read, so a fleet of peers that stay down costs a refused dial each and no listing.
    if (in.fleet->still_unanswered(entry.node, refused) && !in.reached->at(entry.node)) co_return false;
    // A pulled cable or a peer that dropped this node's pin: the page hears of it at once.
    auto reading_before = row_of(in, entry.node);
    auto before = co_await std::move(reading_before);
    in.fleet->clear_report(entry.node, refused);
    in.reached->lost(entry.node);
    auto reading_after = row_of(in, entry.node);
    auto after = co_await std::move(reading_after);
    if (after && standing_differs(before, after)) publish_row(in.events, std::move(*after));
    co_return false;
  }
  in.backoff->answered(entry.node);
  if (hello->vouched) in.fleet->record_vouches(entry.node, *hello->vouched);
  in.fleet->proven()->reached(entry.node, addr.address(), addr.port());
  // An address that names its own port is kept as it was given.
  const bool own_port = !ip_of(text);
  auto remembering = remember(in, entry.node, own_port ? text : addr.address().to_string());
  co_await std::move(remembering);
  fleet::PeerReport report{.node = entry.node};
  report.vitals = std::move(vitals);
  report.name = std::move(hello->name);
  report.accelerator = std::move(hello->accelerator);
  report.os = std::move(hello->os);
  report.addresses = std::move(hello->addresses);
  report.vouched = std::move(hello->vouched);
  report.version_max = hello->level();
  report.can_launch = hello->can_launch;
  report.link = in.fleet->classify_peer_address(addr.address().to_string());
  in.fleet->record_report(std::move(report));
  in.reached->reached(entry.node, addr);
  auto reading = row_of(in, entry.node);
  if (auto row = co_await std::move(reading)) publish_row(in.events, std::move(*row));
  co_return true;
}

// One pass's dials, shared by the tasks that run them: each takes the next peer until none
// is left, and the last to finish wakes the pass.
struct Pass {
  Pass(const DiallerInputs& inputs, runtime::Executor ex) : in(inputs), finished(std::move(ex)) {}
  const DiallerInputs in;
  std::vector<std::pair<fleet::DialTarget, tcp::endpoint>> due;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  std::atomic<bool> answered{false};
  runtime::Signal finished;
};

Task<> dial_some(std::shared_ptr<Pass> pass) {
  struct Done {
    Pass& pass;
    ~Done() {
      if (pass.running.fetch_sub(1) == 1) pass.finished.notify();
    }
  } done{*pass};
  for (std::size_t i; (i = pass->next.fetch_add(1)) < pass->due.size();) {
    auto one = dial_one(pass->in, pass->due[i].first, pass->due[i].second);
    if (co_await std::move(one)) pass->answered = true;
  }
}

}  // namespace

bool DialBackoff::spend(std::deque<Clock::time_point>& budget, std::size_t most, Clock::time_point now) {
  while (!budget.empty() && now - budget.front() >= first_) budget.pop_front();
  if (budget.size() >= most) return false;
  budget.push_back(now);
  return true;
}

bool DialBackoff::due(const fleet::DialTarget& peer, Clock::time_point now) {
  return due(std::vector<fleet::DialTarget>{peer}, now).front();
}

std::vector<bool> DialBackoff::due(const std::vector<fleet::DialTarget>& peers, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<bool> out(peers.size(), false);
  // The waiting peers a sighting may bring forward, and when each was last tried.
  std::vector<std::pair<std::size_t, Clock::time_point>> forward;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const fleet::DialTarget& peer = peers[i];
    auto it = waiting_.find(peer.node);
    if (it == waiting_.end() || now >= it->second.retry_at) {
      out[i] = true;
      heard_.erase(peer.node);
      continue;
    }
    // Seen again since its last try: brought forward, but no sooner than a first period after
    // that try, so that however many beacons name it, it costs one try per pause.
    const Waiting& w = it->second;
    if (peer.seen_at && peer.seen_at != w.seen_at && now - w.tried_at >= first_) forward.emplace_back(i, w.tried_at);
  }
  std::stable_sort(forward.begin(), forward.end(), [&](const auto& a, const auto& b) {
    const bool pa = peers[a.first].seen_where_proven, pb = peers[b.first].seen_where_proven;
    return pa != pb ? pa : a.second < b.second;
  });
  for (const auto& [i, tried_at] : forward) {
    const bool proven = peers[i].seen_where_proven;
    if (proven && spend(proven_tries_, kProvenTries, now)) out[i] = true;
    else if (spend(sighted_tries_, kSightedTries, now)) out[i] = true;
    else break;
    heard_.erase(peers[i].node);
  }
  return out;
}

void DialBackoff::failed(const fleet::DialTarget& peer, Clock::time_point last_dialled, Clock::time_point now) {
  std::unique_lock lock(mu_);
  // It called this node while the try was under way, from where the try did not yet know:
  // the next pass dials it there, rather than after a pause.
  if (heard_.erase(peer.node)) {
    waiting_.erase(peer.node);
    quiet_.reset();
    auto woken = woken_;
    lock.unlock();
    if (woken) woken();
    return;
  }
  Waiting& w = waiting_[peer.node];
  w.seen_at = peer.seen_at;
  w.tried_at = last_dialled;
  Clock::duration wait = first_;
  for (unsigned i = 0; i < w.failures && wait < cap_; ++i) wait *= 2;
  w.retry_at = now + std::min(wait, cap_);
  ++w.failures;
  quiet_.reset();
}

void DialBackoff::quiet(std::shared_ptr<const void> pins, std::uint64_t sightings, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A peer still waiting for a time now past is no longer dialled (its pin went): it does
  // not end the quiet.
  std::optional<Clock::time_point> first;
  Clock::time_point deaf = Clock::time_point::max();
  for (const auto& [node, w] : waiting_) {
    if (w.retry_at <= now) continue;
    if (!first || w.retry_at < *first) first = w.retry_at;
    deaf = std::min(deaf, w.tried_at + first_);
  }
  if (!first) return;
  // Peers that failed in one pass come due within moments of each other: the quiet lasts
  // until the last of those, so that one pass dials them all rather than a pass each.
  Clock::time_point until = *first;
  for (const auto& [node, w] : waiting_)
    if (w.retry_at > until && w.retry_at <= *first + kTogether) until = w.retry_at;
  quiet_ = Quiet{std::move(pins), sightings, until, deaf};
}

bool DialBackoff::still_quiet(const void* pins, std::uint64_t sightings, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return quiet_ && quiet_->pins.get() == pins && (quiet_->sightings == sightings || now < quiet_->deaf_until) &&
         now < quiet_->until;
}

std::optional<Clock::time_point> DialBackoff::deaf_until(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!quiet_ || now >= quiet_->deaf_until) return std::nullopt;
  return quiet_->deaf_until;
}

std::optional<Clock::time_point> DialBackoff::quiet_until() const {
  std::lock_guard lock(mu_);
  if (!quiet_) return std::nullopt;
  return quiet_->until;
}

void DialBackoff::answered(const fleet::NodeId& node) {
  std::lock_guard lock(mu_);
  waiting_.erase(node);
  heard_.erase(node);
  quiet_.reset();
}

void DialBackoff::heard_from(const fleet::NodeId& node) {
  std::function<void()> woken;
  {
    std::lock_guard lock(mu_);
    heard_.insert(node);  // a try under way may still fail where it was looking
    if (waiting_.erase(node) == 0) return;  // not waiting: the dialler reaches it as it is
    quiet_.reset();
    woken = woken_;
  }
  if (woken) woken();
}

bool DialBackoff::called_meanwhile(const fleet::NodeId& node) const {
  std::lock_guard lock(mu_);
  return heard_.contains(node);
}

void DialBackoff::links_changed() {
  std::function<void()> woken;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return;  // nobody paused: the dialler's own period finds them
    waiting_.clear();
    quiet_.reset();
    woken = woken_;
  }
  if (woken) woken();
}

void DialBackoff::watch(std::function<void()> woken) {
  std::lock_guard lock(mu_);
  woken_ = std::move(woken);
}

std::optional<tcp::endpoint> dial_address(const fleet::DialTarget& entry, std::uint16_t own_port) {
  return peer::control::endpoint_from(entry.address, entry.port.value_or(own_port));
}

namespace {

// What a pass may dial, read on the pool: nothing, and `pinned` false, when no peer is pinned.
struct Dialable {
  bool pinned = false;
  std::vector<fleet::DialTarget> targets;
  std::shared_ptr<const identity::Pins> pins;  // what the targets were made from
};

}  // namespace

Task<bool> dial_pass(const DiallerInputs& in) {
  auto dialable = [fleet = in.fleet](const base::Result<std::shared_ptr<const identity::Pins>>& pinned)
      -> base::Result<Dialable> {
    if (!pinned) return base::fail(pinned.error());
    if ((*pinned)->empty()) return Dialable{};
    fleet->proven()->follow(*pinned);
    return Dialable{true, fleet->dial_targets(**pinned), *pinned};
  };
  const Clock::time_point now = in.clock->now();
  // Pins the store knows unchanged cost no trip to the pool, and while nobody can be due no
  // work at all: most passes of a fleet whose peers are down find nobody due.
  const std::uint64_t sightings = in.fleet->sightings_changes();
  std::shared_ptr<const identity::Pins> pins_seen;
  std::optional<base::Result<Dialable>> listed;
  if (auto known = in.pins.known()) {
    if (known->ok()) pins_seen = known->value();
    if (pins_seen && in.backoff->still_quiet(pins_seen.get(), sightings, now)) co_return true;
    listed = dialable(*known);
  }
  if (!listed) {
    auto job = [dialable, pins = in.pins] { return dialable(pins.current()); };
    auto listing = blocking(in, "the dialable peers", std::move(job));
    auto read = co_await std::move(listing);
    if (!read.ok()) co_return true;
    listed = std::move(*read);
  }
  if (!listed->ok()) co_return true;
  if (!(*listed)->pinned) co_return false;
  pins_seen = std::move((*listed)->pins);
  auto entries = std::move((*listed)->targets);
  auto pass = std::make_shared<Pass>(in, co_await asio::this_coro::executor);
  const std::vector<bool> due = in.backoff->due(entries, now);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (!due[i]) continue;
    auto addr = dial_address(entry, in.peer_port);
    if (!addr) continue;
    pass->due.emplace_back(std::move(entry), *addr);
  }
  if (pass->due.empty()) {
    if (pins_seen) in.backoff->quiet(std::move(pins_seen), sightings, now);
    co_return true;
  }
  const std::size_t workers = std::min(pass->due.size(), std::max<std::size_t>(in.at_once, 1));
  pass->running = workers;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i) runtime::spawn(ex, "peer dial", dial_some(pass));
  co_await pass->finished.wait();
  // Every peer dialled failed, and the rest were waiting already: nobody is due before the
  // first pause ends. Taken as of the pass's start, so that no pause that ended while the
  // dials ran is overlooked.
  if (pins_seen && !pass->answered) in.backoff->quiet(std::move(pins_seen), sightings, now);
  co_return true;
}

Task<> fleet_dialler(DiallerInputs in) {
  (void)runtime::given(in.pool, "the fleet dialler");
  // A node that trusts nobody has nobody to dial: rather than wake every period to find
  // that again, the dialler sleeps until the pins change. A pairing here tells it at once;
  // a `peer add` from the command line, at the next read of the pins by anyone (the
  // fleet's prune reads them every few seconds).
  auto pins_changed = std::make_shared<runtime::Signal>(co_await asio::this_coro::executor);
  // Held weakly: the store outlives the runtime, and the signal must not.
  in.pins.watch([weak = std::weak_ptr<runtime::Signal>(pins_changed)] {
    if (auto live = weak.lock()) live->notify();
  });
  // Likewise, while every peer waits out its pause, it sleeps until the first pause ends, or
  // until the pins or discovery's sightings of pinned peers change (what a pass would dial
  // from), or a waiting peer calls this node. Sightings wake it only once they can bring a
  // try forward: before that, however many arrive, they cost no pass.
  auto stirred = std::make_shared<runtime::Signal>(co_await asio::this_coro::executor);
  auto seen = std::make_shared<runtime::Signal>(co_await asio::this_coro::executor);
  auto waker = [](std::weak_ptr<runtime::Signal> weak) {
    return [weak = std::move(weak)] {
      if (auto live = weak.lock()) live->notify();
    };
  };
  in.fleet->watch_sightings(waker(seen));
  in.backoff->watch(waker(stirred));
  runtime::Interval every(*in.clock, in.period);
  for (bool woken = false;;) {
    // Woken from the quiet, the pass is due now: a pause ended, or a peer may be back. So it
    // is when a peer called while the last pass ran (its try there failing, from where it
    // used to be): it is dialled where it called from at once, not at the next tick.
    if (!woken) {
      using namespace asio::experimental::awaitable_operators;
      auto ticking = every.tick();
      auto called = stirred->wait();
      co_await (std::move(ticking) || std::move(called));
    }
    woken = false;
    auto pass = dial_pass(in);
    if (!co_await std::move(pass)) {
      co_await pins_changed->wait();
      continue;
    }
    auto until = in.backoff->quiet_until();
    if (!until) continue;
    using namespace asio::experimental::awaitable_operators;
    if (auto deaf = in.backoff->deaf_until(in.clock->now()); deaf && *deaf < *until) {
      auto sleeping = runtime::expire_at(*in.clock, *deaf);
      auto repinned = pins_changed->wait();
      auto called = stirred->wait();
      co_await (std::move(sleeping) || std::move(repinned) || std::move(called));
    } else {
      auto sleeping = runtime::expire_at(*in.clock, *until);
      auto repinned = pins_changed->wait();
      auto called = stirred->wait();
      auto sighted = seen->wait();
      co_await (std::move(sleeping) || std::move(repinned) || std::move(called) || std::move(sighted));
    }
    woken = true;
  }
}

}  // namespace agent::daemon
