#pragma once
// Launch control carried to another machine: one short-lived peer connection per request,
// straight to the target when this machine has pinned it, else through a pinned peer that
// vouches for it and forwards the request. Nothing is retried and no connection is reused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/peer/relay.hpp"
#include "agent/fleet/local.hpp"
#include "agent/identity/identity.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/peer/wire.hpp"

namespace peer::control {

using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::error::AgentError;

inline constexpr runtime::Clock::duration kDirectReply = std::chrono::seconds(60);
inline constexpr runtime::Clock::duration kVouchedReply = std::chrono::seconds(75);
// Frames read while waiting for a reply; vitals are dropped meanwhile.
inline constexpr int kReplyFrames = 8;

// An introduced peer that cannot carry control frames (level below 2, absent counting as 1):
// "{} ({}) speaks peer protocol {} and cannot carry control frames (this build speaks up to {}); upgrade it".
base::Status ensure_control_capable(const link::PeerIntro& intro, const fleet::NodeId& node);

// Reads until the control reply, under one deadline fixed at the start: "{} did not answer
// the control request within {}", "{} kept sending vitals instead of answering the control
// request", "expected a control reply from {}, got {}", or the read's failure.
runtime::Task<base::Result<ControlRep>> await_control_reply(link::TlsStream& stream, link::tcp::endpoint addr,
                                                            runtime::Clock::duration limit, runtime::Clock& clock);

// This node's introduction on a peer connection: its name, launch capability and accelerator
// as the fleet holds them, no vouched list.
link::SelfIntro control_intro(const fleet::LocalFleet& fleet);

// An IP address text with `port`, or a socket address text that names its own port
// ("127.0.0.1:34501", "[::1]:34501"): a peer that listens on a port of its own is recorded so.
// Nothing for anything else (a host name, a port out of range).
std::optional<link::tcp::endpoint> endpoint_from(const std::string& text, std::uint16_t port);

// What one outward control exchange needs besides its frame.
struct Outward {
  identity::PinStore pins;
  std::shared_ptr<const identity::Identity> identity;
  runtime::SharedClock clock;
  link::Deadlines limits;
};

// One frame from `stream`, or nothing when `at` passes first; the socket is closed then,
// since a TLS read does not always heed cancellation.
runtime::Task<std::optional<base::Result<wire::PeerFrame>>> read_before(link::TlsStream& stream, runtime::Clock& clock,
                                                                         runtime::Clock::time_point at);

// Judges the peer's introduction before the request goes out; none accepts every peer.
using IntroCheck = std::function<base::Status(const link::PeerIntro&)>;

// Where a request to a node may open, in the order they are dialled: where it proved itself
// first, then where it is announced. While dials are still under way, `now` is asked again
// each time `changes` moves on (discovery heard of the node): a place it names that the
// request does not hold yet is dialled next, so a node that moves while a request dials is
// found where it went, and a place whose dial failed is dialled once more when named again
// (a machine is announced at its new address as its listener follows). Either function may
// be absent; `seen` is what `changes` gave before `at` was read, so that nothing heard
// meanwhile is missed.
struct Places {
  std::vector<link::tcp::endpoint> at;
  std::function<std::uint64_t()> changes;
  std::function<std::vector<link::tcp::endpoint>()> now;
  std::uint64_t seen = 0;
};

// Places a request dials at most, those that come while it dials included: what a stranger
// announces can cost one request no more dials than this. A place is begun only within the
// connect limit of the request's first dial.
inline constexpr std::size_t kRequestPlaces = 20;

// The opening of every one-shot request: dial `node` at `places`, introduce with `intro` and
// no addresses, let `check` judge the peer, send `frame` within the hello limit ("{} did not
// take the request within {}"). The open link, ready for its answer. The places are dialled
// in turn (`peer::in_turn`), the next beside the one before once that has not ended within a
// moment: the first link on which the node proved its pinned key is used; its refusal of
// this machine there is the answer. When none opens, what failed at the first place is the
// error. Nothing is sent before one link is chosen, so a request goes out at most once.
runtime::Task<base::Result<link::Link>> send_request(const Outward& out, Places places, fleet::NodeId node,
                                                     link::SelfIntro intro, const wire::PeerFrame& frame,
                                                     IntroCheck check);

// As above, at the one address `addr`.
inline runtime::Task<base::Result<link::Link>> send_request(const Outward& out, link::tcp::endpoint addr,
                                                            fleet::NodeId node, link::SelfIntro intro,
                                                            const wire::PeerFrame& frame, IntroCheck check) {
  return send_request(out, Places{.at = {addr}}, node, std::move(intro), frame, std::move(check));
}

// Dial `node` at `places` (as `send_request`), introduce, check its level, send `frame`,
// await the reply.
runtime::Task<base::Result<ControlRep>> exchange(const Outward& out, Places places, fleet::NodeId node,
                                                 link::SelfIntro intro, wire::PeerFrame frame,
                                                 runtime::Clock::duration reply_limit);
inline runtime::Task<base::Result<ControlRep>> exchange(const Outward& out, link::tcp::endpoint addr,
                                                        fleet::NodeId node, link::SelfIntro intro,
                                                        wire::PeerFrame frame, runtime::Clock::duration reply_limit) {
  return exchange(out, Places{.at = {addr}}, node, std::move(intro), std::move(frame), reply_limit);
}

// The `not_routable` reason when the target could not be reached straight: "could not reach
// it directly: {:#}", and what that failure suggests (`reach::unreached_hint`) after "; ".
std::string direct_failure(const base::Error& e);

// Where a node was last reached on the peer channel, when that is known better than its
// control address and the default port (a peer listening on a port of its own).
using ReachedAt = std::function<std::optional<link::tcp::endpoint>(const fleet::NodeId&)>;

class ControlDriver final : public peer::relay::ControlRelay {
 public:
  struct Options {
    link::Deadlines limits;
    runtime::Clock::duration direct_reply = kDirectReply;
    runtime::Clock::duration vouched_reply = kVouchedReply;
    // Where the route is planned (it reads peers.json); never null.
    runtime::BlockingPool* pool = nullptr;
    // Told of a node that answered a direct request: proof that it is back, whatever the
    // fleet's view of it says. None: nobody is told.
    std::function<void(const fleet::NodeId&)> answered;
  };
  ControlDriver(identity::PinStore pins, std::shared_ptr<const identity::Identity> identity,
                std::shared_ptr<fleet::LocalFleet> fleet, std::uint16_t peer_port, runtime::SharedClock clock,
                ReachedAt reached, Options options);

  runtime::Task<base::Result<peer::relay::Relayed, AgentError>> control(fleet::NodeId target,
                                                                            ControlReq req) override;

 private:
  identity::PinStore pins_;
  std::shared_ptr<const identity::Identity> identity_;
  std::shared_ptr<fleet::LocalFleet> fleet_;
  std::uint16_t peer_port_;
  runtime::SharedClock clock_;
  ReachedAt reached_;
  Options options_;
};

}  // namespace peer::control
