#include "agent/peer/control.hpp"

#include <array>

#include <fmt/format.h>

#include "agent/fleet/reach.hpp"
#include "agent/identity/proven.hpp"
#include "agent/peer/bounded.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/in_turn.hpp"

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

// How long a dial where the node proved itself goes unanswered before it is dialled where it
// is announced beside it.
constexpr std::chrono::milliseconds kAnnouncedAfter{250};

// A request's dials: where the node proved itself, then where it is announced.
struct Dials {
  std::array<tcp::endpoint, 2> at;
  std::array<std::optional<base::Result<link::Link>>, 2> got;
};

// A link ends the race, and so does the node refusing this machine where it proved itself.
Task<Turn> dial_at(const Outward& out, fleet::NodeId node, Dials& d, std::size_t i, const bool& over) {
  auto dialling = link::dial(out.pins, d.at[i], *out.identity, node, *out.clock, out.limits);
  auto got = co_await std::move(dialling);
  if (over) co_return Turn::Next;
  const bool ends = got || (i == 0 && tls::refused_this_machine(got.error()));
  d.got[i] = std::move(got);
  co_return ends ? Turn::Done : Turn::Next;
}

}  // namespace

Task<base::Result<link::Link>> send_request(const Outward& out, tcp::endpoint addr, fleet::NodeId node,
                                            link::SelfIntro intro, const PeerFrame& frame, IntroCheck check,
                                            std::optional<tcp::endpoint> otherwise) {
  std::optional<base::Result<link::Link>> opened;
  if (otherwise && *otherwise != addr) {
    Dials d{{addr, *otherwise}, {}};
    auto dial_one = [&out, node, &d](std::size_t i, const bool& over) { return dial_at(out, node, d, i, over); };
    auto racing = in_turn(*out.clock, 2, kAnnouncedAfter, dial_one);
    const std::optional<std::size_t> won = co_await std::move(racing);
    // When neither opened, what failed where it is announced is the error.
    const std::size_t i = won.value_or(d.got[1] ? 1 : 0);
    addr = d.at[i];
    opened = std::move(d.got[i]);
  } else {
    auto dialling = link::dial(out.pins, addr, *out.identity, node, *out.clock, out.limits);
    opened = co_await std::move(dialling);
  }
  base::Result<link::Link> dialled = std::move(*opened);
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

Task<base::Result<ControlRep>> exchange(const Outward& out, tcp::endpoint addr, fleet::NodeId node,
                                        link::SelfIntro intro, PeerFrame frame, Clock::duration reply_limit,
                                        std::optional<tcp::endpoint> otherwise) {
  auto capable = [node](const link::PeerIntro& peer) { return ensure_control_capable(peer, node); };
  auto opening = send_request(out, addr, node, std::move(intro), frame, capable, otherwise);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  link::Link stream = std::move(opened).value();
  if (otherwise) {
    // Where it answered, for the texts that name it.
    boost::system::error_code ec;
    if (auto at = stream->next_layer().remote_endpoint(ec); !ec) addr = at;
  }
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
  auto plan = [fleet = fleet_, target, port = peer_port_] { return fleet->plan_control_route(target, port); };
  base::Result<fleet::ControlRoute, AgentError> route = base::fail(AgentError{AgentError::NotReady{}});
  auto planning = options_.pool->run_for(*clock_, "planning the route", kPlanLimit, std::move(plan));
  auto plan_done = co_await std::move(planning);
  if (!plan_done.ok()) co_return base::fail(AgentError{AgentError::NotRoutable{target, plan_done.error().alternate()}});
  route = std::move(*plan_done);
  if (!route.ok()) co_return base::fail(std::move(route).error());
  const Outward out{pins_, identity_, clock_, options_.limits};
  link::SelfIntro intro = control_intro(*fleet_);

  if (const auto* direct = std::get_if<fleet::ControlRoute::Direct>(&route->v)) {
    auto unreachable = [&](const base::Error& e) {
      // A machine that answered and refused this one's certificate is no network fault.
      std::string why = tls::refused_this_machine(e) ? reach::lost_trust(name_of(pins_, target)) : direct_failure(e);
      return AgentError{AgentError::NotRoutable{target, std::move(why)}};
    };
    auto planned = endpoint_of(direct->address);
    if (!planned) co_return base::fail(unreachable(base::Error::format("{} is not an IP address", direct->address.ip)));
    // A machine that moved is announced at its new address before the dialler has reached
    // it there: tried when its proven address cannot be dialled, as the dialler would.
    std::optional<tcp::endpoint> announced;
    if (auto text = fleet_->announced_address(target)) announced = endpoint_from(*text, peer_port_);
    auto running = exchange(out, dial_at(*planned, target, reached_), target, std::move(intro),
                            PeerFrame{PeerFrame::Control{std::move(req)}}, options_.direct_reply, announced);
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
  auto running = exchange(out, dial_at(*planned, voucher, reached_), voucher, std::move(intro),
                          PeerFrame{PeerFrame::ControlTo{target, std::move(req)}}, options_.vouched_reply);
  auto rep = co_await std::move(running);
  if (!rep) co_return base::fail(refused(rep.error()));
  if (options_.answered) options_.answered(voucher);
  co_return peer::relay::Relayed{std::move(rep).value(), voucher};
}

}  // namespace peer::control
