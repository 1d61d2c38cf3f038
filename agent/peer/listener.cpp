#include "agent/peer/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/peer/gate.hpp"
#include "agent/peer/serve.hpp"
#include "agent/peer/shed.hpp"
#include "agent/peer/pin_read.hpp"
#include "agent/peer/control.hpp"
#include "agent/runtime/expire.hpp"
#include "agent/runtime/heap.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/sockets.hpp"
#include "agent/runtime/spawn.hpp"
#include "core/io/fs.hpp"

namespace agent::daemon {

namespace {

namespace asio = boost::asio;
using peer::link::tcp;
using runtime::Clock;
using runtime::Task;

constexpr const char* kConsequence =
    "other machines will not be able to reach this one, and this one cannot be added to a fleet";

using peer::gate::Gate;
using peer::gate::Slot;

// How long the listener leaves new connections waiting while too many tasks of connections
// that proved nothing live on.
constexpr auto kCrowdedPause = std::chrono::milliseconds(5);
// Connections taken off the queue in a row before the listener lets others on its thread run.
constexpr std::size_t kTakenInARow = 64;

// Waits until a connection is queued, or until `until` when given (what the kernel drops is
// then due to be brought up to date); the error that ended it.
Task<boost::system::error_code> queued(tcp::acceptor& acceptor, Clock& clock, std::optional<Clock::time_point> until) {
  using namespace asio::experimental::awaitable_operators;
  auto waiting = acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(runtime::use_awaitable));
  if (!until) {
    auto [ec] = co_await std::move(waiting);
    co_return ec;
  }
  auto sleeping = clock.sleep_until(*until);
  auto race = std::move(waiting) || std::move(sleeping);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return boost::system::error_code{};
  co_return std::get<0>(std::get<0>(r));
}

Task<> close_after(Clock& clock, Clock::duration limit, tcp::socket& socket) {
  if (!co_await runtime::expire_after(clock, limit)) co_return;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Whether `op` finished before `limit`; the socket is closed at the limit so that an
// operation which does not heed cancellation ends all the same.
Task<bool> within(Clock& clock, Clock::duration limit, tcp::socket& socket, Task<> op) {
  using namespace asio::experimental::awaitable_operators;
  auto closing = close_after(clock, limit, socket);
  auto race = std::move(op) || std::move(closing);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

peer::link::Reports digest_reports(const fleet::Reports& reports) {
  peer::link::Reports out;
  for (const auto& [id, entry] : reports) {
    const fleet::PeerReport& r = entry.first;
    out.emplace(id, peer::link::Report{r.name, r.can_launch, r.accelerator, r.os, r.addresses, r.link, r.vitals,
                                       entry.second});
  }
  return out;
}

Task<> ignore(Task<> op) { co_await std::move(op); }

Task<> introduce_and_serve(std::shared_ptr<const ListenerInputs> in, peer::link::Link stream, fleet::NodeId caller,
                           asio::ip::address source, std::shared_ptr<const identity::Pins> pins) {
  const auto& fleet = *in->fleet;
  Clock& clock = *in->shared->clock;
  // The sampler's latest: a slow `nvidia-smi` never holds up an introduction.
  std::optional<fleet::node::NodeVitals> vitals = fleet.latest_vitals();
  peer::link::SelfIntro intro = peer::control::control_intro(fleet);
  intro = std::move(intro).with_vouched(peer::link::fleet_digest(*pins, digest_reports(fleet.reports()), clock.now()));
  const std::vector<fleet::NodeAddress> addresses = fleet.addresses();

  // The caller's hello has a deadline here: a pinned machine that says nothing holds no
  // connection for ever.
  auto answering = [](peer::link::TlsStream& s, peer::link::SelfIntro i, std::vector<fleet::NodeAddress> a,
                      std::optional<fleet::node::NodeVitals> v, std::shared_ptr<bool> ok) -> Task<> {
    auto answering = peer::link::answer_introduction(s, i, a, std::move(v));
    auto answered = co_await std::move(answering);
    *ok = answered.ok();
  };
  auto ok = std::make_shared<bool>(false);
  auto opening = answering(*stream, std::move(intro), addresses, std::move(vitals), ok);
  bool in_time = co_await within(clock, in->limits.first_frame, stream->next_layer(), std::move(opening));
  if (!in_time || !*ok) co_return;
  // A pinned caller that discovery never saw (a flooded link) and whose pin names no
  // address can still be dialled and relayed to where it called from.
  in->fleet->called_from(caller, source);
  if (in->shared->heard_from) in->shared->heard_from(caller);
  auto serving = peer_serve::serve_peer(in->shared, *stream, caller);
  co_await std::move(serving);
}

// Waits for the caller's first bytes, leaving them unread; `came` is set when they come,
// and left unset when the stream ends first.
Task<> first_bytes(tcp::socket& socket, bool& came) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(runtime::use_awaitable));
    if (ec) co_return;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      came = true;
      co_return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
  }
}

Task<> serve_connection(std::shared_ptr<const ListenerInputs> in, peer::tls::Context server, tcp::socket socket,
                        Slot slot) {
  runtime::HeapTide tide;
  Clock& clock = *in->shared->clock;
  // A caller that says nothing is the first to give way to a newcomer in a full gate, and
  // costs nothing but its wait: the handshake, and the read of the pins, start when it talks.
  // Its time counts towards the handshake's.
  // One that gave way to a newcomer does nothing more: it may have given way before it ran.
  const auto started = clock.now();
  if (!slot.held()) co_return;
  bool talking = false;
  auto listening = first_bytes(socket, talking);
  auto heard = within(clock, in->limits.handshake, socket, std::move(listening));
  co_await std::move(heard);
  if (!talking) co_return;
  if (!slot.reached(peer::gate::Stage::handshaking)) co_return;
  // Known before the handshake, whose verifier decides from what the store last found: a pin
  // revoked a moment ago is refused on this very connection, and no handshake waits on the
  // disk. Pins the store can vouch for unchanged cost no trip to the pool; otherwise they are
  // read there first. A read that fails or does not finish in time admits no one as pinned:
  // the caller is left to the join service, which turns it away unless a join code is open.
  auto pins = in->pins.known();
  if (!pins) {
    auto reading = peer::read_pins(in->pins, *in->pool, clock, in->limits.pins);
    auto read = co_await std::move(reading);
    if (read.ok())
      pins.emplace(std::make_shared<const identity::Pins>(std::move(*read)));
    else
      pins.emplace(base::fail(std::move(read).error()));
  }
  const auto spent = clock.now() - started;
  if (spent >= in->limits.handshake || !slot.held()) co_return;
  auto accepting = peer::link::accept(std::move(socket), server, clock, in->limits.handshake - spent);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return;
  peer::link::Link stream = std::move(accepted->stream);
  const fleet::NodeId caller = accepted->peer.id;

  if (pins->ok() && pins->value()->contains(caller)) {
    const asio::ip::address source = slot.source();
    slot.proved();
    auto serving = introduce_and_serve(in, std::move(stream), caller, source, std::move(pins->value()));
    co_await std::move(serving);
    co_return;
  }
  // The join keeps its slot: the caller has proved nothing until its ceremony completes.
  slot.reached(peer::gate::Stage::joining);
  auto joining = ignore(in->join(*stream));
  co_await within(clock, in->limits.join, stream->next_layer(), std::move(joining));
}

Task<tcp::acceptor> bind_until_bound(const ListenerInputs& in, Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  bool warned = false;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(in.address, ec);
  const tcp::endpoint at(ec ? asio::ip::address(asio::ip::address_v4::any()) : ip, in.port);
  for (;;) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code failed;
    failed = runtime::open_cloexec(acceptor, at.protocol());
    if (!failed) acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
    if (!failed) acceptor.bind(at, failed);
    if (!failed) acceptor.listen(asio::socket_base::max_listen_connections, failed);
    if (!failed) {
      const std::uint16_t bound = acceptor.local_endpoint(failed).port();
      const std::string where = fmt::format("{}:{}", at.address().to_string(), failed ? in.port : bound);
      // The port is published before the line that reports it, so that whoever reads the
      // line finds the port it names.
      auto accepting = in.accepting;
      accepting.send(failed ? in.port : bound);
      runtime::say_raw(warned ? fmt::format("peer channel on {} (recovered)\n", where)
                              : fmt::format("peer channel on {}\n", where));
      co_return acceptor;
    }
    if (!warned) {
      warned = true;
      runtime::say_raw(bind_failure_text(std::error_code(failed), in.port));
    }
    co_await clock.sleep_for(in.limits.retry);
  }
}

}  // namespace

JoinService no_join_service() {
  return [](peer::link::TlsStream&) -> Task<> { co_return; };
}

std::string bind_failure_text(const std::error_code& ec, std::uint16_t port) {
  const std::string os = io::fs::os_error(ec).message();
  std::string first;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    first = fmt::format(
        "peer channel disabled: not allowed to bind {} ({}) \u2014 {}.\n\nA sandbox or a local policy is refusing "
        "the port, not another process: nothing here needs privileges, so this is the environment rather than the "
        "fleet.\n",
        port, os, kConsequence);
  } else if (ec == std::errc::address_in_use) {
    first = fmt::format(
        "peer channel disabled: {} is already in use \u2014 {}.\n\nThe peer port is the same for every agent, so "
        "this is almost always another `corvanectl agent` already running here; `corvanectl agent status` will say. "
        "Stop that one, or leave it running and use it \u2014 two agents on one machine only ever gives you the one "
        "that got the port.\n",
        port, kConsequence);
  } else {
    first = fmt::format("peer channel disabled: could not bind {}: {} \u2014 {}\n", port, os, kConsequence);
  }
  return first + "peer channel: retrying every 5s until it is free; this agent cannot accept peers until then\n";
}

std::uint64_t next_backoff(std::uint64_t previous_ms) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(previous_ms * 2, 10), 1000);
}

Task<> peer_listener(ListenerInputs inputs) {
  (void)runtime::given(inputs.pool, "the peer listener");
  (void)runtime::given(inputs.shared->pool, "the peer service");
  auto in = std::make_shared<const ListenerInputs>(std::move(inputs));
  auto open = std::make_shared<const std::function<bool()>>([join_open = in->join_open] { return join_open && join_open(); });
  auto server = peer::tls::server_config(*in->identity, peer::tls::PinnedPeerVerifier::while_joining(in->pins, open));
  if (!server) {
    runtime::say_raw(fmt::format("peer channel disabled: {}\n", server.error().message()));
    co_return;
  }
  Clock& clock = *in->shared->clock;
  auto binding = bind_until_bound(*in, clock);
  tcp::acceptor acceptor = co_await std::move(binding);
  auto gate = std::make_shared<Gate>(in->limits.unauthenticated, in->limits.unauthenticated_per_source);
  auto shedding = peer::shed::start(acceptor);
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t backoff_ms = 0;
  std::size_t in_a_row = 0;
  for (;;) {
    // Connections that gave way end at once, so this holds only while their tasks lag behind:
    // newcomers wait to be accepted meanwhile rather than each spawning one more.
    while (peer::gate::unproved_tasks(*gate) >= in->limits.unauthenticated_tasks)
      co_await clock.sleep_for(kCrowdedPause);
    peer::shed::keep_up(shedding, acceptor, *gate, *in->fleet->proven(), clock);
    // Whatever shares the listener's thread still runs while a flood keeps the queue full.
    if (in_a_row == kTakenInARow) {
      in_a_row = 0;
      co_await asio::post(ex, runtime::use_awaitable);
    }
    // A connection is taken off the queue with one system call, and one the gate turns away
    // costs one more: a flood that keeps the queue full is drained at the kernel's pace, not
    // the reactor's, so that a pinned peer's connection finds room in the queue.
    boost::system::error_code ec;
    auto taken = runtime::take_queued(acceptor, ec);
    if (!taken && !ec) {
      in_a_row = 0;
      auto waiting = queued(acceptor, clock, shedding.next);
      auto waited = co_await std::move(waiting);
      if (!waited) continue;
      ec = waited;
    }
    if (ec) {
      if (backoff_ms == 0) runtime::say_raw(fmt::format("peer listener: accept failed: {}\n", io::fs::os_error(std::error_code(ec)).message()));
      backoff_ms = next_backoff(backoff_ms);
      co_await clock.sleep_for(std::chrono::milliseconds(backoff_ms));
      continue;
    }
    backoff_ms = 0;
    ++in_a_row;
    const auto from = taken->peer.address();
    auto slot = peer::gate::take(gate, from, taken->fd, in->fleet->proven()->any_at(from), clock.now());
    if (!slot) {
      // Full of connections that have proved nothing, from this caller's address or from
      // sources holding no more than it: this one waits for no handshake.
      ::close(taken->fd);
      continue;
    }
    // Each connection lives on one worker, the next in turn, for its life.
    auto home = runtime::next_worker(ex);
    tcp::socket socket(home);
    socket.assign(taken->peer.protocol(), taken->fd, ec);
    if (ec) {
      ::close(taken->fd);
      continue;
    }
    runtime::spawn(home, "peer connection", serve_connection(in, *server, std::move(socket), std::move(*slot)));
  }
}

}  // namespace agent::daemon
