/*
 * Gives peer tests a small TLS server and a port that never answers. The listener's constructor
 * builds a shared `State` and starts an accept loop on its strand; each accepted socket then gets
 * its own coroutine, which records one outcome. Test threads block on the condition variable that
 * `record` signals. The coroutines share ownership of the `State`, so it can outlive the listener
 * object, but the node inside it is only a reference and must outlive them all.
 */
#include "peer_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/peer/frame.hpp"
#include "agent/runtime/spawn.hpp"

namespace peertest {

namespace asio = boost::asio;
using peer::link::tcp;

void pin(const Node& holder, const fleet::NodeId& other, const std::string& public_key_hex, const std::string& name) {
  // `ASSERT_TRUE` returns only from this helper, so after a failure the calling test runs on.
  ASSERT_TRUE(holder.pins
                  .add(identity::Pin{other, public_key_hex, fleet::DisplayName(name), 1700000000, std::nullopt,
                                     false, false})
                  .ok());
}

peer::link::SelfIntro intro_of(const std::string& name) {
  peer::link::SelfIntro intro;
  intro.name = name;
  intro.accelerator = "GB10";
  intro.os = "Linux";
  intro.can_launch = true;
  return intro;
}

struct TestListener::State {
  const Node& node;
  Options options;
  peer::tls::Context ctx;
  runtime::Executor ex;
  // An acceptor must not be used from two threads at once, so both the accept loop and the
  // destructor's close run on this strand.
  asio::strand<runtime::Executor> strand;
  tcp::acceptor acceptor;
  // Guards `outcomes` and `loop_done`, which runtime threads write and test threads read.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outcomes;
  bool loop_done = false;

  // The acceptor is bound and listening once constructed, so a caller can connect before the
  // accept loop first runs. Port 0 lets the kernel choose.
  State(runtime::Runtime& rt, const Node& n, Options o, peer::tls::Context c)
      : node(n), options(std::move(o)), ctx(std::move(c)), ex(rt.executor()), strand(asio::make_strand(ex)),
        acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  void record(std::string outcome) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(outcome));
    cv.notify_all();
  }
};

namespace {

// What the agent's listener does with one connection, up to the end of the introductions;
// then it waits for the caller to close.
runtime::Task<> serve(std::shared_ptr<TestListener::State> s, tcp::socket socket) {
  // Read before the handshake, as the agent's listener does: its verifier decides from this read.
  (void)s->node.pins.load();
  auto accepted = co_await peer::link::accept(std::move(socket), s->ctx, *runtime::std_clock(), s->options.handshake);
  if (!accepted) {
    s->record(fmt::format("{:#}", accepted.error()));
    co_return;
  }
  // Loaded afresh, so a pin removed while the handshake ran is noticed here; a store that fails to
  // load counts as not pinned.
  auto pins = s->node.pins.load();
  if (!pins || !pins->contains(accepted->peer.id)) {
    s->record(fmt::format("not pinned {}", accepted->peer.id));
    co_return;
  }
  auto answered = co_await peer::link::answer_introduction(*accepted->stream, s->options.intro, s->options.addresses,
                                                           s->options.vitals);
  if (!answered) {
    s->record(fmt::format("{:#}", answered.error()));
    co_return;
  }
  // Recorded before the read below, which may last until the caller hangs up; otherwise `outcomes`
  // would wait for that too.
  s->record(fmt::format("introduced {}", accepted->peer.id));
  auto rest = co_await peer::wire::read_frame(*accepted->stream);
  (void)rest;
}

runtime::Task<> accept_loop(std::shared_ptr<TestListener::State> s) {
  for (;;) {
    // Passing `ex` ties the new socket to the plain executor, so connections don't queue on the
    // acceptor's strand. With `as_tuple`, closing the acceptor arrives as an error value that ends
    // the loop, not as an exception.
    auto [ec, socket] = co_await s->acceptor.async_accept(s->ex, asio::as_tuple(runtime::use_awaitable));
    if (ec) break;
    runtime::spawn(s->ex, "test peer connection", serve(s, std::move(socket)));
  }
  std::lock_guard lock(s->mu);
  s->loop_done = true;
  s->cv.notify_all();
}

}  // namespace

TestListener::TestListener(runtime::Runtime& rt, const Node& node, Options options) {
  auto open = std::make_shared<const std::function<bool()>>([] { return false; });
  auto ctx = peer::tls::server_config(node.id, peer::tls::PinnedPeerVerifier::while_joining(node.pins, open));
  if (!ctx) {
    // Leaves `state_` null and the port 0; the destructor and `outcomes` check for that.
    ADD_FAILURE() << ctx.error().alternate();
    return;
  }
  state_ = std::make_shared<State>(rt, node, std::move(options), *ctx);
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

TestListener::~TestListener() {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
  std::unique_lock lock(state_->mu);
  // Waits for the accept loop alone, not for open connections. If the runtime no longer runs
  // handlers, this gives up after 10 s.
  state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->loop_done; });
}

tcp::endpoint TestListener::endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

std::vector<std::string> TestListener::outcomes(std::size_t n) {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  // On timeout the caller gets fewer than `n` entries, so tests should check the size before
  // indexing.
  state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->outcomes.size() >= n; });
  return state_->outcomes;
}

FullBacklog::FullBacklog() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener_.port());
  // The kernel queues a connection or two even with a backlog of 0; these take the room.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect that finds the queue full would otherwise hang the
    // constructor.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) break;
    (void)connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until the destructor, because the connections must go on occupying the queue.
    fillers_.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullBacklog::~FullBacklog() {
  for (int c : fillers_) close(c);
}

}  // namespace peertest
