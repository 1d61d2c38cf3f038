// `agent pair`'s wait on a clock the test drives: the 120 seconds run from the start of
// waiting, and a ceremony still in progress when they pass is abandoned.

#include "agent/pairing/wait.hpp"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include "../peer/peer_support.hpp"
#include "agent/peer/frame.hpp"
#include "agent/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using peer::link::tcp;
using namespace std::chrono_literals;

// Runs wait_for_pairing on a second thread while the test thread moves a fake clock, so 120
// seconds pass without being waited for. Each test calls start, lets the wait go to sleep on the
// clock, and only then advances it. The acceptor takes a free loopback port, which a dialler reads
// back from it. `said` is filled from the waiting side, so it is read only after the future has
// been collected.
struct Wait : ::testing::Test {
  runtime::Runtime rt{2};
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  peertest::Node node;
  tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::string> said;

  std::future<base::Result<peer::pair::PairingOutcome>> start() {
    peer::pair::PeerFrame::Hello hello;
    hello.version = 1;
    auto say = [this](std::string_view line) { said.emplace_back(line); };
    return std::async(std::launch::async, [this, hello, say] {
      return rt.block_on(pairing::wait_for_pairing(acceptor, node.id, node.pins, "12345678", hello, *clock,
                                                   pairing::WaitLimits{}, say));
    });
  }
  // Advancing before the wait has read its start time would put the deadline beyond the advance,
  // and it would never come. Polls for up to 1000 × 5 ms, about 5 real seconds, then returns
  // either way.
  void wait_for_sleeper() {
    for (int i = 0; i < 1000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(Wait, NobodyPairingWithinTheWholeWaitEndsIt) {
  auto waited = start();
  wait_for_sleeper();
  clock->advance(120s);
  // These 20 seconds are real time, a bound on how long a stuck wait is watched.
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  auto got = waited.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().alternate(), "nobody paired within 120 seconds");
  EXPECT_TRUE(said.empty());
}

// The clock moves 60 s before the connection and 60 s after it. A limit restarted by the
// connection would have only 60 s behind it at the end, and the wait would still be running.
TEST_F(Wait, ACeremonyInProgressWhenTimeRunsOutIsAbandoned) {
  auto waited = start();
  wait_for_sleeper();
  // Sixty seconds pass before anybody connects: they count.
  clock->advance(60s);
  peertest::Node dialler;
  auto ctx = peer::tls::client_config(dialler.id, peer::tls::PinnedPeerVerifier::pairing(dialler.pins)).value();
  runtime::Runtime client_rt(1);
  peer::link::TlsStream stream(client_rt.executor(), *ctx);
  auto port = acceptor.local_endpoint().port();
  // The stream and port are parameters, not captures, because a coroutine copies its parameters
  // into its frame but reaches captures through the lambda object.
  auto opened = client_rt.block_on([](peer::link::TlsStream* s, std::uint16_t p) -> runtime::Task<bool> {
    auto [ec] = co_await s->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p),
                                                      asio::as_tuple(runtime::use_awaitable));
    if (ec) co_return false;
    auto [hs] = co_await s->async_handshake(peer::link::TlsStream::client, asio::as_tuple(runtime::use_awaitable));
    co_return !hs;
  }(&stream, port));
  ASSERT_TRUE(opened);
  // The responder now waits for this side's hello, which never comes.
  std::this_thread::sleep_for(100ms);
  clock->advance(60s);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  auto got = waited.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().alternate(), "nobody paired within 120 seconds");
  // The abandoned connection is closed.
  auto rest = client_rt.block_on(peer::wire::read_frame(stream));
  EXPECT_FALSE(rest.ok());
}

}  // namespace
