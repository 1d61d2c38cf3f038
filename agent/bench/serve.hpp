#pragma once
// Benchmark requests of a paired peer on an introduced connection. Every request needs the
// bench grant of the peer's pin, checked afresh each time against the pin store's parse of
// the file as it is now. One-shot requests are answered with
// one reply; `attach` turns the connection into a stream of the job's events, replayed from
// a sequence number and then followed live, with a heartbeat while the job is quiet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "agent/bench/nodeinfo.hpp"
#include "agent/peer/shared.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "protocol/peer/wire.hpp"

namespace agent::daemon::bench_serve {

using msg::bench::BenchRefusal;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench::JobId;

struct Granted {};

// Runs bench work, which reads or writes the disk (the grant's pins among it), on the
// blocking pool within the bench call limit: nothing when it did not finish in time.
template <class F>
runtime::Task<std::optional<std::invoke_result_t<F&>>> off_the_worker(const PeerShared& shared, F f) {
  using R = std::invoke_result_t<F&>;
  auto running = shared.pool->run_for(*shared.clock, "a bench request", shared.limits.bench_call, std::move(f));
  auto done = co_await std::move(running);
  if (!done) co_return std::nullopt;
  co_return std::optional<R>(std::move(*done));
}

// The bench grant of `peer` on this node (`me`): granted, or why not.
std::variant<Granted, BenchRefusal> grant_of(const identity::PinStore& pins, const fleet::NodeId& peer,
                                             const fleet::NodeId& me);

// The reply to any request but `attach`. Blocks on the disk and on the node's probes: the
// serving loop runs it on the blocking pool. `info` is where `node_info` probes the machine.
BenchRep terminal_bench(::bench::host::BenchHost* host, const ::bench::nodeinfo::Sources& info,
                        const fleet::NodeId& peer, const identity::PinStore& pins, const fleet::NodeId& me,
                        const fleet::DisplayName& name, const std::optional<std::string>& disabled, BenchReq req);

// `terminal_bench` for a served connection, on the blocking pool; nothing when it did not
// finish within the limit, and the connection is then ended.
runtime::Task<std::optional<BenchRep>> answer(std::shared_ptr<const PeerShared> shared, fleet::NodeId peer,
                                              BenchReq req);

// The attach stream: writes its own frames and returns when the stream is over, after which
// the connection is of no further use.
runtime::Task<> attach(std::shared_ptr<const PeerShared> shared, peer::link::TlsStream& stream, fleet::NodeId peer,
                       JobId job, std::uint64_t from_seq);

// The bench service on the peer channel (`PeerShared::bench_service`): an attach streams and
// then ends the connection; any other bench request gets its one reply.
runtime::Task<std::optional<peer::wire::PeerFrame>> serve_frame(std::shared_ptr<const PeerShared> shared,
                                                                peer::link::TlsStream& stream, fleet::NodeId peer,
                                                                peer::wire::PeerFrame frame);

}  // namespace agent::daemon::bench_serve
