/*
 * Plays the part of a bench node for client tests: it listens on loopback, completes the peer
 * handshake, notes the request it receives and writes back prepared frames. One accept loop hands
 * each connection to its own coroutine, and the order of connections selects the script. Both
 * share a state object whose mutex guards what the test thread also reads. The remaining functions
 * set up a client session and encode the frames that scripts are made of.
 */
#include "scripted_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "agent/peer/frame.hpp"
#include "agent/runtime/spawn.hpp"
#include "base/may_block.hpp"

namespace benchtest {

namespace asio = boost::asio;
using peer::link::tcp;
using peer::wire::PeerFrame;

// Adds a pin in one direction; for mutual pins call it again with the machines swapped. A failed
// assertion returns from this function only, so the calling test carries on unless it checks for
// fatal failures.
void pin(const Machine& holder, const Machine& other) {
  ASSERT_TRUE(holder.pins
                  .add(identity::Pin{other.id->node_id(), other.id->public_key_hex(), fleet::DisplayName("peer"),
                                     1700000000, std::nullopt, false, true})
                  .ok());
}

// Shared by the node object, the accept loop and the connection coroutines, so it lives until the
// last of them lets go. The machine is held by reference and must outlive them all. Member order
// matters: the strand is built from ex, the acceptor from the strand, and the port is read from
// the acceptor.
struct ScriptedNode::State {
  const Machine& node;
  std::vector<Script> scripts;
  peer::tls::Context ctx;
  runtime::Executor ex;
  asio::strand<runtime::Executor> strand;
  tcp::acceptor acceptor;
  // Guards requests and loop_done, which are used from runtime threads and from the test's thread.
  // The connection counter needs no lock because the accept loop alone touches it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<msg::bench::BenchReq> requests;
  std::size_t connections = 0;
  std::uint16_t port = 0;
  bool loop_done = false;

  State(runtime::Runtime& rt, const Machine& n, std::vector<Script> s, peer::tls::Context c)
      : node(n), scripts(std::move(s)), ctx(std::move(c)), ex(rt.executor()), strand(asio::make_strand(ex)),
        acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()) {}
};

namespace {

// Takes its arguments by value, so they live in the coroutine frame after the accept loop has
// moved on; references would dangle. A step that fails ends this connection quietly and leaves the
// loop running.
runtime::Task<> serve(std::shared_ptr<ScriptedNode::State> s, tcp::socket socket, Script script) {
  auto accepting = peer::link::accept(std::move(socket), s->ctx, *runtime::std_clock());
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return;
  peer::link::SelfIntro intro;
  intro.name = "bench-node";
  intro.os = "Linux";
  intro.version_max = script.version_max;
  const std::vector<fleet::NodeAddress> none;
  auto answering = peer::link::answer_introduction(*accepted->stream, intro, none, std::nullopt);
  if (auto answered = co_await std::move(answering); !answered) co_return;
  auto reading = peer::wire::read_frame(*accepted->stream);
  auto got = co_await std::move(reading);
  if (!got) co_return;
  // A first frame of another kind is not recorded, but the script is still played. The lock ends
  // with this block, so it is not held across a suspension.
  if (auto* bench = std::get_if<PeerFrame::Bench>(&got->v)) {
    std::lock_guard lock(s->mu);
    s->requests.push_back(bench->req);
  }
  for (const auto& f : script.frames) {
    // The buffer does not own its bytes; they stay valid because this coroutine holds its own copy
    // of the script. Errors come back as a value instead of an exception.
    auto writing = asio::async_write(*accepted->stream, asio::buffer(f), asio::as_tuple(runtime::use_awaitable));
    auto [ec, n] = co_await std::move(writing);
    if (ec) co_return;
  }
  // Without hold the connection ends after the last frame. With it, incoming frames are read and
  // dropped until a read fails, for instance when the client closes.
  if (!script.hold) co_return;
  for (;;) {
    auto waiting = peer::wire::read_frame(*accepted->stream);
    if (auto more = co_await std::move(waiting); !more) co_return;
  }
}

runtime::Task<> accept_loop(std::shared_ptr<ScriptedNode::State> s) {
  for (;;) {
    // The new socket gets the plain executor and not the acceptor's strand, so connections do not
    // wait for the loop.
    auto [ec, socket] = co_await s->acceptor.async_accept(s->ex, asio::as_tuple(runtime::use_awaitable));
    if (ec) break;
    // The last script serves all further connections: with two scripts, connections 0, 1 and 2 use
    // scripts 0, 1 and 1. An empty list would make the subtraction wrap around, which the
    // constructor rules out.
    const std::size_t n = std::min(s->connections++, s->scripts.size() - 1);
    runtime::spawn(s->ex, "scripted bench connection", serve(s, std::move(socket), s->scripts[n]));
  }
  std::lock_guard lock(s->mu);
  s->loop_done = true;
  s->cv.notify_all();
}

}  // namespace

ScriptedNode::ScriptedNode(const Machine& node, std::vector<Script> scripts) {
  // Guarantees at least one script, as the index computation in accept_loop requires.
  if (scripts.empty()) scripts.emplace_back();
  auto ctx = peer::tls::server_config(*node.id, peer::tls::PinnedPeerVerifier::pinned(node.pins, std::nullopt));
  if (!ctx) {
    // Marks the test as failed and leaves state_ null; endpoint() then reports port 0 and the
    // destructor skips the wait.
    ADD_FAILURE() << ctx.error().alternate();
    return;
  }
  state_ = std::make_shared<State>(rt_, node, std::move(scripts), *ctx);
  asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

ScriptedNode::~ScriptedNode() {
  if (state_) {
    // The acceptor is not safe to use from two threads at once, so it is closed on the strand the
    // loop runs on. The pending accept then fails and the loop ends.
    asio::post(state_->strand, [s = state_] {
      boost::system::error_code ignored;
      s->acceptor.close(ignored);
    });
    std::unique_lock lock(state_->mu);
    // The predicate covers a loop that finished before the wait began. After ten seconds teardown
    // goes on regardless, so a stuck loop cannot hang the test run. The lock is released at the
    // end of this block, before the state holding the mutex is let go.
    state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->loop_done; });
  }
  // The state holds a strand of the runtime's context: it must go before the context does.
  state_.reset();
  rt_.shutdown();
}

tcp::endpoint ScriptedNode::endpoint() const {
  return {asio::ip::make_address("127.0.0.1"), state_ ? state_->port : std::uint16_t(0)};
}

// Returns a copy made under the lock, so later connections do not change what the caller holds.
std::vector<msg::bench::BenchReq> ScriptedNode::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

Client::Client(peer::bench::Limits limits) {
  // As the bench command does: its runtime serves only the person who ran it.
  base::may_block::serving_nobody();
  session.runtime = std::make_unique<runtime::Runtime>(1);
  session.intro.name = "laptop";
  session.intro.os = "Linux";
  session.pins = me.pins;
  session.identity = me.id;
  session.host = &host;
  session.clock = runtime::std_clock();
  session.limits = limits;
}

msg::bench::JobId job(const char* text) { return msg::bench::JobId::parse(text).value(); }

namespace {
// The time is derived from the number, 1000 ms per step, so event 3 is stamped 3000 and times rise
// with the sequence.
Frame event_of(std::uint64_t seq, msg::bench_event::EventKind kind) {
  return encode(PeerFrame{PeerFrame::BenchEvent{msg::bench_event::BenchEvent{job(), seq, 1000 * seq, std::move(kind)}}});
}
}  // namespace

Frame encode(const PeerFrame& f) { return peer::wire::encode_frame(f).value(); }

Frame event(std::uint64_t seq) {
  return event_of(seq, {msg::bench_event::EventKind::Progress{"phase", "step " + std::to_string(seq)}});
}
Frame done(std::uint64_t seq, msg::bench_event::Outcome outcome) {
  return event_of(seq, {msg::bench_event::EventKind::Done{std::move(outcome)}});
}
// The one number serves twice, as the event's own sequence and as the value the heartbeat reports.
Frame heartbeat(msg::bench::JobState state, std::uint64_t seq_high) {
  return event_of(seq_high, {msg::bench_event::EventKind::Heartbeat{state, seq_high}});
}
Frame reply(msg::bench::BenchRep rep) { return encode(PeerFrame{PeerFrame::BenchReply{std::move(rep)}}); }
Frame vitals() { return encode(PeerFrame{PeerFrame::Vitals{}}); }
msg::bench_event::Outcome passing() {
  using O = msg::bench_event::Outcome;
  return O{O::Completed{0, msg::bench_event::Verdict{msg::bench_event::VerdictKind::Pass, "ok"}, std::nullopt,
                        std::nullopt}};
}

tcp::endpoint closed_port() {
  // A port the kernel just handed out and took back: nothing listens there.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before closing, because a closed acceptor no longer has a local endpoint.
  const auto port = a.local_endpoint().port();
  a.close();
  return {asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace benchtest
