#include "agent/peer/dial_one.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include "agent/identity/pinning.hpp"
#include "agent/peer/control.hpp"
#include "agent/peer/frame.hpp"
#include "agent/runtime/expire.hpp"

namespace agent::daemon {

namespace {

namespace asio = boost::asio;
using dialling::blocking;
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

// Whether a page would show the row differently: reachability, pairing state, launchability.
bool standing_differs(const std::optional<fleet::node::NodeDescriptor>& a,
                      const std::optional<fleet::node::NodeDescriptor>& b) {
  if (!a || !b) return a.has_value() != b.has_value();
  return a->pairing != b->pairing || a->launchability.can_launch != b->launchability.can_launch;
}

Task<> remember(const DiallerInputs& in, fleet::NodeId node, std::string address) {
  auto job = [pins = in.pins, node, address] {
    // Peers are dialled several at once: one rewrite of peers.json at a time, so that none
    // is lost to another made from the same older file.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    (void)fleet::pinning::remember_address(pins, node, address);
  };
  if (!in.pool) {
    job();
    co_return;
  }
  // A rewrite that does not finish in time is left to its thread; the next pass tries again.
  auto rewriting = in.pool->run_for(*in.clock, "remembering a peer's address", 5s, job);
  co_await std::move(rewriting);
}

}  // namespace

Task<> dial_one(const DiallerInputs& in, fleet::DialTarget entry, tcp::endpoint addr) {
  const fleet::LinkClass link = in.fleet->classify_peer_address(addr.address().to_string());
  peer::link::SelfIntro intro = peer::control::control_intro(*in.fleet);
  intro.accelerator = in.accelerator;
  const std::vector<fleet::NodeAddress> addresses = in.fleet->addresses();

  auto dialling = peer::link::dial(in.pins, addr, *in.identity, entry.node, *in.clock, in.limits);
  auto dialled = co_await std::move(dialling);
  std::optional<peer::link::PeerIntro> hello;
  std::optional<fleet::node::NodeVitals> vitals;
  if (dialled) {
    peer::link::Link stream = std::move(dialled).value();
    auto introducing = peer::link::introduce(*stream, addr, intro, addresses, *in.clock, in.limits);
    auto got = co_await std::move(introducing);
    if (got) {
      hello = std::move(got).value();
      auto reading = frame_within(*stream, *in.clock, in.vitals);
      auto behind = co_await std::move(reading);
      if (behind)
        if (auto* v = std::get_if<PeerFrame::Vitals>(&behind->v)) vitals = std::move(v->vitals);
    }
  }
  if (!hello) {
    // A pulled cable or a peer that dropped this node's pin: the page hears of it at once.
    auto reading_before = row_of(in, entry.node);
    auto before = co_await std::move(reading_before);
    in.fleet->clear_report(entry.node);
    in.reached->lost(entry.node);
    in.backoff->failed(entry, in.clock->now());
    auto reading_after = row_of(in, entry.node);
    auto after = co_await std::move(reading_after);
    if (after && standing_differs(before, after)) publish_row(in.events, std::move(*after));
    co_return;
  }
  in.backoff->answered(entry.node);
  if (hello->vouched) in.fleet->record_vouches(entry.node, *hello->vouched);
  // An address that names its own port is kept as it was given.
  const bool own_port = !ip_of(entry.address);
  auto remembering = remember(in, entry.node, own_port ? entry.address : addr.address().to_string());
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
  report.link = link;
  in.fleet->record_report(std::move(report));
  in.reached->reached(entry.node, addr);
  auto reading = row_of(in, entry.node);
  if (auto row = co_await std::move(reading)) publish_row(in.events, std::move(*row));
}

}  // namespace agent::daemon
