#include "agent/peer/control.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agent/fleet/reach.hpp"
#include "agent/identity/proven.hpp"
#include "agent/peer/bounded.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/in_turn.hpp"
#include "agent/runtime/expire.hpp"

namespace peer::control {

namespace {

namespace asio = boost::asio;
using link::tcp;
using runtime::Clock;
using runtime::Task;
using wire::PeerFrame;

std::string whole_seconds(Clock::duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::optional<tcp::endpoint> endpoint_of(const fleet::SocketAddress& a) { return endpoint_from(a.ip, a.port); }

// The places a pass of the dialler would try, an address naming no port at `port`.
std::vector<tcp::endpoint> endpoints_of(const std::vector<fleet::DialAt>& places, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  for (const fleet::DialAt& at : places)
    if (auto e = endpoint_from(at.address, at.port.value_or(port))) out.push_back(*e);
  return out;
}

// The planned address, unless the dialler currently reaches the node on a port of its own:
// a peer that does not listen on the shared peer port is only found where it was reached.
tcp::endpoint dial_at(const tcp::endpoint& planned, const fleet::NodeId& node, const ReachedAt& reached) {
  if (!reached) return planned;
  auto seen = reached(node);
  if (seen && seen->port() != planned.port()) return *seen;
  return planned;
}

// What this machine calls `node`: its pin's name as last read, else its short id.
std::string name_of(const identity::PinStore& pins, const fleet::NodeId& node) {
  std::string name = identity::pinned_name(pins, node);
  return name.empty() ? node.short_form() : name;
}

}  // namespace

std::optional<tcp::endpoint> endpoint_from(const std::string& text, std::uint16_t port) {
  auto parsed = identity::parse_address(text);
  if (!parsed) return std::nullopt;
  return tcp::endpoint(parsed->ip, parsed->port.value_or(port));
}

base::Status ensure_control_capable(const link::PeerIntro& intro, const fleet::NodeId& node) {
  if (intro.level() >= link::kControlLevel) return {};
  return base::fail(base::Error::format(
      "{} ({}) speaks peer protocol {} and cannot carry control frames (this build speaks up to {}); upgrade it",
      intro.name, node.short_form(), intro.level(), link::PEER_PROTOCOL_MAX));
}

Task<base::Result<ControlRep>> await_control_reply(link::TlsStream& stream, tcp::endpoint addr, Clock::duration limit,
                                                   Clock& clock) {
  const Clock::time_point at = clock.now() + limit;
  for (int read = 1; read <= kReplyFrames; ++read) {
    auto got = co_await bounded::read_frame_until(stream, clock, at);
    if (!got)
      co_return base::fail(base::Error::format("{} did not answer the control request within {}", link::text_of(addr),
                                               whole_seconds(limit)));
    if (!*got) co_return base::fail(std::move(*got).error());
    PeerFrame frame = std::move(**got);
    if (auto* reply = std::get_if<PeerFrame::ControlReply>(&frame.v)) co_return std::move(reply->rep);
    if (!std::holds_alternative<PeerFrame::Vitals>(frame.v))
      co_return base::fail(
          base::Error::format("expected a control reply from {}, got {}", link::text_of(addr), frame));
  }
  co_return base::fail(base::Error::format("{} kept sending vitals instead of answering the control request",
                                           link::text_of(addr)));
}

link::SelfIntro control_intro(const fleet::LocalFleet& fleet) {
  link::SelfIntro intro;
  intro.name = fleet.facts().name.str();
  intro.os = fleet.local().os;
  intro.can_launch = fleet.can_launch();
  // The name a paired machine shows for this one comes from here, not from discovery.
  intro.accelerator = fleet.facts().accelerator;
  return intro;
}

Task<std::optional<base::Result<PeerFrame>>> read_before(link::TlsStream& stream, Clock& clock, Clock::time_point at) {
  return bounded::read_frame_until(stream, clock, at);
}

namespace {

// How long a dial goes unanswered before the next place is dialled beside it.
constexpr std::chrono::milliseconds kNextPlaceAfter{250};
// How often a request that still dials looks whether discovery heard of its node.
constexpr std::chrono::milliseconds kLookAgain{100};

// A request's dials: its places in the order they are taken, and what each dial made.
struct Dials {
  std::vector<tcp::endpoint> at;
  std::vector<std::optional<base::Result<link::Link>>> got;
  std::size_t taken = 0;
  Clock::time_point until;  // no place is begun after

  // `e` to be dialled next, unless the request holds all it may or holds `e` already: not
  // dialled yet, under way, or dialled twice.
  bool take_up(const tcp::endpoint& e, std::size_t& before) {
    if (at.size() >= kRequestPlaces) return false;
    if (auto held = std::find(at.begin(), at.end(), e); held != at.end()) {
      const auto j = static_cast<std::size_t>(held - at.begin());
      const bool failed = j < taken && got[j] && !*got[j];
      if (!failed || std::count(at.begin(), at.end(), e) > 1) return false;
    }
    at.insert(at.begin() + static_cast<std::ptrdiff_t>(before), e);
    got.insert(got.begin() + static_cast<std::ptrdiff_t>(before), std::nullopt);
    ++before;
    return true;
  }
};

// A link on which the node proved its key ends the race, and so does its refusal of this
// machine after it proved it.
Task<Turn> dial_at(const Outward& out, fleet::NodeId node, Dials& d, std::size_t i, const bool& over) {
  d.taken = std::max(d.taken, i + 1);
  if (out.clock->now() >= d.until) co_return Turn::Stop;
  auto dialling = link::dial(out.pins, d.at[i], *out.identity, node, *out.clock, out.limits);
  auto got = co_await std::move(dialling);
  if (over) co_return Turn::Next;
  const bool ends = got || tls::refused_this_machine(got.error());
  d.got[i] = std::move(got);
  co_return ends ? Turn::Done : Turn::Next;
}

// While the request may still begin a dial, takes up where the node is announced each time
// discovery heard of it: ahead of the places not dialled yet. Ends only when cancelled.
Task<> follow(const Places& p, Dials& d, runtime::Signal& more, Clock& clock) {
  std::uint64_t seen = p.seen;
  for (bool first = true; clock.now() < d.until; first = false) {
    if (!first && !co_await runtime::expire_after(clock, kLookAgain)) co_return;
    const std::uint64_t changes = p.changes();
    if (changes == seen) continue;
    seen = changes;
    std::size_t before = d.taken;
    bool added = false;
    for (const tcp::endpoint& e : p.now()) added = d.take_up(e, before) || added;
    if (added) more.notify();
  }
  runtime::Signal never(co_await asio::this_coro::executor);
  co_await never.wait();
}

}  // namespace

Task<base::Result<link::Link>> send_request(const Outward& out, Places places, fleet::NodeId node,
                                            link::SelfIntro intro, const PeerFrame& frame, IntroCheck check) {
  Dials d;
  d.until = out.clock->now() + out.limits.connect;
  for (const tcp::endpoint& e : places.at) {
    std::size_t end = d.at.size();
    d.take_up(e, end);
  }
  if (d.at.empty()) co_return base::fail(base::Error::format("no address of {} is known", node.short_form()));
  runtime::Signal more(co_await asio::this_coro::executor);
  auto dial_one = [&out, node, &d](std::size_t i, const bool& over) { return dial_at(out, node, d, i, over); };
  // More lanes than the dialler's two: a place where a stranger holds the connection silent
  // must not hold up where the node is, and a place that comes while others hang is dialled.
  Growing growing{[&d] { return d.at.size(); }, more, kMostLanes};
  auto racing = in_turn(*out.clock, std::move(growing), kNextPlaceAfter, dial_one);
  std::optional<std::size_t> won;
  if (places.changes && places.now) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto following = follow(places, d, more, *out.clock);
    auto raced = co_await (std::move(racing) || std::move(following));
    if (raced.index() == 0) won = std::get<0>(raced);
  } else {
    won = co_await std::move(racing);
  }
  // When none opened, what failed where the node proved itself is the error: what strangers
  // said elsewhere is no more than a hint.
  std::size_t i = won.value_or(0);
  if (!d.got[i]) {
    auto ended = std::find_if(d.got.begin(), d.got.end(), [](const auto& g) { return g.has_value(); });
    if (ended == d.got.end()) co_return base::fail(base::Error::format("no address of {} was dialled", node.short_form()));
    i = static_cast<std::size_t>(ended - d.got.begin());
  }
  const tcp::endpoint addr = d.at[i];
  base::Result<link::Link> dialled = std::move(*d.got[i]);
  if (!dialled) co_return base::fail(std::move(dialled).error());
  link::Link stream = std::move(dialled).value();
  const std::vector<fleet::NodeAddress> none;
  auto introducing = link::introduce(*stream, addr, intro, none, *out.clock, out.limits);
  auto peer = co_await std::move(introducing);
  if (!peer) co_return base::fail(std::move(peer).error());
  if (check) {
    if (auto judged = check(*peer); !judged) co_return base::fail(std::move(judged).error());
  }
  // A peer that stops reading would hold the write for ever once the socket's buffer is full.
  auto writing = wire::write_frame(*stream, frame);
  auto sending = bounded::within(*out.clock, out.limits.hello, stream->next_layer(), std::move(writing));
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return base::fail(base::Error::format("{} did not take the request within {}", link::text_of(addr),
                                             whole_seconds(out.limits.hello)));
  if (!*sent) co_return base::fail(std::move(*sent).error());
  co_return std::move(stream);
}

Task<base::Result<ControlRep>> exchange(const Outward& out, Places places, fleet::NodeId node, link::SelfIntro intro,
                                        PeerFrame frame, Clock::duration reply_limit) {
  auto capable = [node](const link::PeerIntro& peer) { return ensure_control_capable(peer, node); };
  tcp::endpoint addr = places.at.empty() ? tcp::endpoint{} : places.at.front();
  auto opening = send_request(out, std::move(places), node, std::move(intro), frame, capable);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  link::Link stream = std::move(opened).value();
  // Where it answered, for the texts that name it.
  boost::system::error_code ec;
  if (auto at = stream->next_layer().remote_endpoint(ec); !ec) addr = at;
  auto waiting = await_control_reply(*stream, addr, reply_limit, *out.clock);
  auto rep = co_await std::move(waiting);
  co_return rep;
}

namespace {

// Planning reads peers.json; a disk that takes longer is wedged.
constexpr std::chrono::seconds kPlanLimit{5};

}  // namespace

std::string direct_failure(const base::Error& e) {
  std::string reason = "could not reach it directly: " + e.alternate();
  if (auto hint = peer::reach::unreached_hint(e); !hint.empty()) reason += fmt::format("; {}", hint);
  return reason;
}

ControlDriver::ControlDriver(identity::PinStore pins, std::shared_ptr<const identity::Identity> identity,
                             std::shared_ptr<fleet::LocalFleet> fleet, std::uint16_t peer_port,
                             runtime::SharedClock clock, ReachedAt reached, Options options)
    : pins_(std::move(pins)),
      identity_(std::move(identity)),
      fleet_(std::move(fleet)),
      peer_port_(peer_port),
      clock_(std::move(clock)),
      reached_(std::move(reached)),
      options_(options) {
  (void)runtime::given(options_.pool, "the control driver");
}

Task<base::Result<peer::relay::Relayed, AgentError>> ControlDriver::control(fleet::NodeId target,
                                                                                ControlReq req) {
  struct Planned {
    base::Result<fleet::ControlRoute, AgentError> route;
    std::vector<fleet::DialAt> places;  // where the dialler would try the target
  };
  // Taken before the plan reads where the target is: a sighting meanwhile is not missed.
  const std::uint64_t seen = fleet_->sightings_changes();
  auto plan = [fleet = fleet_, target, port = peer_port_] {
    Planned p{fleet->plan_control_route(target, port), {}};
    if (auto pins = fleet->local().pins.current(); pins.ok()) p.places = fleet->dial_places(target, **pins);
    return p;
  };
  base::Result<fleet::ControlRoute, AgentError> route = base::fail(AgentError{AgentError::NotReady{}});
  auto planning = options_.pool->run_for(*clock_, "planning the route", kPlanLimit, std::move(plan));
  auto plan_done = co_await std::move(planning);
  if (!plan_done.ok()) co_return base::fail(AgentError{AgentError::NotRoutable{target, plan_done.error().alternate()}});
  route = std::move(plan_done->route);
  if (!route.ok()) co_return base::fail(std::move(route).error());
  const Outward out{pins_, identity_, clock_, options_.limits};
  link::SelfIntro intro = control_intro(*fleet_);

  if (const auto* direct = std::get_if<fleet::ControlRoute::Direct>(&route->v)) {
    auto unreachable = [&](const base::Error& e) {
      // A machine that proved itself and refused this one's certificate is no network fault.
      std::string why = tls::refused_this_machine(e) ? reach::lost_trust(name_of(pins_, target)) : direct_failure(e);
      return AgentError{AgentError::NotRoutable{target, std::move(why)}};
    };
    auto planned = endpoint_of(direct->address);
    if (!planned) co_return base::fail(unreachable(base::Error::format("{} is not an IP address", direct->address.ip)));
    // A machine that moved is announced at its new address before the dialler has reached
    // it there, and may move while the request dials: where it is announced is dialled in
    // turn beside where it proved itself, as the dialler would.
    Places places{.at = {dial_at(*planned, target, reached_)}, .seen = seen};
    for (const tcp::endpoint& e : endpoints_of(plan_done->places, peer_port_)) places.at.push_back(e);
    places.changes = [fleet = fleet_] { return fleet->sightings_changes(); };
    places.now = [fleet = fleet_, target, port = peer_port_] {
      auto pins = fleet->local().pins.snapshot();  // never the disk: this runs on an I/O worker
      if (!pins || !pins->ok()) return std::vector<tcp::endpoint>{};
      return endpoints_of(fleet->dial_places(target, ***pins), port);
    };
    auto running = exchange(out, std::move(places), target, std::move(intro),
                            PeerFrame{PeerFrame::Control{std::move(req)}}, options_.direct_reply);
    auto rep = co_await std::move(running);
    if (!rep) co_return base::fail(unreachable(rep.error()));
    if (options_.answered) options_.answered(target);
    co_return peer::relay::Relayed{std::move(rep).value(), std::nullopt};
  }

  const auto& relay = std::get<fleet::ControlRoute::Relay>(route->v);
  const fleet::NodeId voucher = relay.voucher;
  auto refused = [&](const base::Error& e) {
    return AgentError{AgentError::RelayRefused{
        target, voucher,
        fmt::format("could not ask {} to forward: {}", voucher.short_form(),
                    tls::refused_this_machine(e) ? reach::lost_trust(name_of(pins_, voucher)) : e.alternate())}};
  };
  auto planned = endpoint_of(relay.address);
  if (!planned) co_return base::fail(refused(base::Error::format("{} is not an IP address", relay.address.ip)));
  auto running = exchange(out, Places{.at = {dial_at(*planned, voucher, reached_)}}, voucher,
                          std::move(intro), PeerFrame{PeerFrame::ControlTo{target, std::move(req)}},
                          options_.vouched_reply);
  auto rep = co_await std::move(running);
  if (!rep) co_return base::fail(refused(rep.error()));
  if (options_.answered) options_.answered(voucher);
  co_return peer::relay::Relayed{std::move(rep).value(), voucher};
}

}  // namespace peer::control
