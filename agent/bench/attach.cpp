// The attach stream: a job's journal replayed from a sequence number, then followed live,
// with a heartbeat while the job is quiet, until the job is done, the peer speaks or goes,
// or its bench grant is withdrawn.
//
// A write that fails or does not finish in time ends the stream at once and nothing more is
// written: a TLS stream cut inside a record carries nothing readable after it, and a peer
// that reads nothing must not hold the connection's task.
#include "agent/bench/serve.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/bench/host.hpp"
#include "agent/peer/frame.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/expire.hpp"

namespace agent::daemon::bench_serve {

namespace {

namespace asio = boost::asio;
using ::bench::journal::Journal;
using msg::bench::JobState;
using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;
using peer::wire::PeerFrame;
using runtime::Clock;
using runtime::Task;

BenchRep refused(const fleet::NodeId& me, BenchRefusal::Variant why) {
  return BenchRep{BenchRep::Refused{me, BenchRefusal{std::move(why)}}};
}

// Whether the frame went out whole within the limit.
Task<bool> send(const PeerShared& shared, peer::link::TlsStream& stream, PeerFrame frame) {
  auto writing = peer::wire::write_frame(stream, frame);
  auto bounded = runtime::with_deadline(*shared.clock, std::move(writing), shared.limits.bench_write);
  auto sent = co_await std::move(bounded);
  co_return sent && sent->ok();
}

// Sends the TLS close-notify; the peer's answer to it is not waited for past the write limit.
Task<> close_notify(const PeerShared& shared, peer::link::TlsStream& stream) {
  auto closing = [](peer::link::TlsStream& s) -> Task<> {
    auto [ec] = co_await s.async_shutdown(asio::as_tuple(runtime::use_awaitable));
    (void)ec;
  };
  auto shutting = closing(stream);
  auto bounded = runtime::with_deadline(*shared.clock, std::move(shutting), shared.limits.bench_write);
  co_await std::move(bounded);
}

struct Opened {
  std::optional<BenchRep> refusal;
  std::optional<Journal> journal;
};

struct PassStart {
  std::optional<BenchRefusal> refusal;
  base::Result<std::vector<BenchEvent>> events = std::vector<BenchEvent>{};
};

struct Decided {
  JobState state = JobState::Done;
  BenchEvent heartbeat;
  // The last line the record promises: a cancel records the job done before it journals the
  // done line, which is then still to come.
  std::uint64_t promised = 0;
};

// Whole seconds since the Unix epoch times 1000: a heartbeat never claims finer time.
std::uint64_t heartbeat_ms(const ::bench::host::BenchHost& host) { return host.now_s() * 1000; }

enum class Wake { Changed, Closed, Quiet, Peer };

Task<Wake> journal_changed(Journal::Receiver& rx) {
  bool more = co_await rx.changed();
  co_return more ? Wake::Changed : Wake::Closed;
}

Task<Wake> quiet_for(Clock& clock, Clock::duration d) {
  co_await runtime::expire_after(clock, d);
  co_return Wake::Quiet;
}

// Whatever the peer sends, and its close or failure alike, ends the stream unanswered.
Task<Wake> peer_spoke(peer::link::TlsStream& stream) {
  auto got = co_await peer::wire::read_frame(stream);
  (void)got;
  co_return Wake::Peer;
}

// The first of the three, started in a random order so that none is favoured when several
// are ready at once.
Task<Wake> first_of(std::minstd_rand& rng, Journal::Receiver& rx, Clock& clock, Clock::duration quiet,
                    peer::link::TlsStream& stream) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::function<Task<Wake>()>, 3> make{
      [&] { return journal_changed(rx); }, [&] { return quiet_for(clock, quiet); }, [&] { return peer_spoke(stream); }};
  std::shuffle(make.begin(), make.end(), rng);
  auto race = make[0]() || make[1]() || make[2]();
  auto won = co_await std::move(race);
  co_return std::visit([](Wake w) { return w; }, won);
}

}  // namespace

Task<> attach(std::shared_ptr<const PeerShared> shared, peer::link::TlsStream& stream, fleet::NodeId peer, JobId job,
              std::uint64_t from_seq) {
  const fleet::NodeId me = shared->identity->node_id();
  const bool usable = shared->bench && shared->pool;

  auto open = [shared, peer, me, job, usable]() -> Opened {
    auto granted = grant_of(shared->pins, peer, me);
    if (auto* no = std::get_if<BenchRefusal>(&granted))
      return Opened{BenchRep{BenchRep::Refused{me, std::move(*no)}}, {}};
    if (!usable)
      return Opened{refused(me, BenchRefusal::NotConfigured{"no bench.yaml", "configure bench on the node"}), {}};
    auto& host = *shared->bench;
    if (!host.store().load(job)) return Opened{refused(me, BenchRefusal::UnknownJob{job}), {}};
    auto journal = host.journal(job);
    if (!journal) return Opened{refused(me, BenchRefusal::UnknownJob{job}), {}};
    return Opened{std::nullopt, std::move(*journal)};
  };
  auto opening = off_the_worker(*shared, std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  if (opened->refusal) {
    // The stream ends here whether or not the refusal gets through.
    auto sending = send(*shared, stream, PeerFrame{PeerFrame::BenchReply{std::move(*opened->refusal)}});
    co_await std::move(sending);
    co_return;
  }
  const Journal journal = std::move(*opened->journal);
  // Taken before the first replay: an append landing in between shows as a change.
  Journal::Receiver rx = journal.watch();
  std::uint64_t next = from_seq == 0 ? 1 : from_seq;
  std::minstd_rand rng{std::random_device{}()};

  for (;;) {
    // The pin store is read afresh at every pass, so a withdrawn grant stops the stream.
    auto start = [shared, peer, me, journal, next]() -> PassStart {
      auto granted = grant_of(shared->pins, peer, me);
      if (auto* no = std::get_if<BenchRefusal>(&granted)) return PassStart{std::move(*no), std::vector<BenchEvent>{}};
      return PassStart{std::nullopt, journal.replay(next)};
    };
    auto starting = off_the_worker(*shared, std::move(start));
    auto started = co_await std::move(starting);
    if (!started) co_return;
    if (started->refusal) {
      auto sending =
          send(*shared, stream,
               PeerFrame{PeerFrame::BenchReply{BenchRep{BenchRep::Refused{me, std::move(*started->refusal)}}}});
      if (co_await std::move(sending)) {
        auto closing = close_notify(*shared, stream);
        co_await std::move(closing);
      }
      co_return;
    }
    if (!started->events) co_return;

    for (auto& event : *started->events) {
      const std::uint64_t seq = event.seq;
      const bool done = std::holds_alternative<EventKind::Done>(event.kind.v);
      auto sending = send(*shared, stream, PeerFrame{PeerFrame::BenchEvent{std::move(event)}});
      if (!co_await std::move(sending)) co_return;
      next = seq + 1;
      if (done) {
        auto closing = close_notify(*shared, stream);
        co_await std::move(closing);
        co_return;
      }
    }

    auto decide = [shared, job, journal]() -> Decided {
      const auto& host = *shared->bench;
      // A record that cannot be read has nothing more to come.
      auto record = host.store().load(job);
      JobState state = record ? record->state : JobState::Done;
      const std::uint64_t high = journal.seq_high();
      return Decided{state, BenchEvent{job, high, heartbeat_ms(host), EventKind{EventKind::Heartbeat{state, high}}},
                     record ? record->seq_high : 0};
    };
    auto deciding = off_the_worker(*shared, std::move(decide));
    auto decided = co_await std::move(deciding);
    if (!decided) co_return;
    if (decided->state == JobState::Done && decided->heartbeat.seq < next && decided->promised < next) {
      // Everything journaled has been sent: one last heartbeat tells the peer the job is over.
      auto sending = send(*shared, stream, PeerFrame{PeerFrame::BenchEvent{decided->heartbeat}});
      if (co_await std::move(sending)) {
        auto closing = close_notify(*shared, stream);
        co_await std::move(closing);
      }
      co_return;
    }

    auto waiting = first_of(rng, rx, *shared->clock, shared->limits.bench_heartbeat, stream);
    const Wake woke = co_await std::move(waiting);
    if (woke == Wake::Closed || woke == Wake::Peer) co_return;
    if (woke == Wake::Quiet) {
      auto sending = send(*shared, stream, PeerFrame{PeerFrame::BenchEvent{decided->heartbeat}});
      if (!co_await std::move(sending)) co_return;
    }
  }
}

}  // namespace agent::daemon::bench_serve
