// The outward pairing client against listeners that misbehave, over real TLS on loopback:
// the channel binding both ends export, a listener that falls silent after the handshake,
// an address where nothing answers, a code of the wrong shape.

#include "agent/pairing/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>

#include "../peer/peer_support.hpp"
#include "agent/pairing/binding.hpp"
#include "agent/peer/frame.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using peer::link::tcp;
using peer::pair::PeerFrame;
using runtime::Task;
using namespace std::chrono_literals;

// Runs the pairing client over loopback against a listener that completes the TLS handshake and
// then stays silent, and against ports where nothing listens. The listener is a coroutine on the
// same runtime as the client, and it hands the test thread its exported binding and its count of
// frames read through promises. The tests set those beside the client's own error to show what
// really crossed the connection. The runtime must be declared before the listener, because the
// listener's destructor posts work to it.
PeerFrame::Hello hello() {
  PeerFrame::Hello h;
  h.version = 1;
  h.name = "dialler";
  h.version_max = 3;
  return h;
}

// A listener that completes the handshake as a pairing responder would, exports its
// binding, records every frame it reads and never answers one.
struct SilentListener {
  peertest::Node node;
  runtime::Runtime& rt;
  // Port 0 lets the system pick a free port, which endpoint() reads back. The socket is already
  // listening once constructed, so a client may connect before the coroutine reaches its accept.
  tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::promise<pairing::Bytes> binding;
  std::promise<std::size_t> frames_read;
  // Taken once here, because a promise gives out its future only once. Tests wait on `read`.
  std::future<std::size_t> read = frames_read.get_future();
  std::promise<void> finished;

  explicit SilentListener(runtime::Runtime& r) : rt(r) {
    // The completion handler runs whether serve returns or throws, so `finished` is set either
    // way. The coroutine holds a plain pointer to this object, which must therefore stay in place
    // until then.
    asio::co_spawn(rt.executor(), serve(this), [this](std::exception_ptr) { finished.set_value(); });
  }
  // Closing the acceptor ends an accept that no client ever came to, which lets serve return. The
  // wait on `closed` keeps that local alive for the posted handler; the wait on `finished` keeps
  // the members alive while serve uses them, for 10 seconds at most.
  ~SilentListener() {
    std::promise<void> closed;
    asio::post(rt.executor(), [this, &closed] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    finished.get_future().wait_for(10s);
  }

  static Task<> serve(SilentListener* l) {
    auto ctx = peer::tls::server_config(l->node.id, peer::tls::PinnedPeerVerifier::pairing(l->node.pins)).value();
    // as_tuple turns a failure into a value, so closing the acceptor ends the coroutine quietly
    // instead of throwing. Only one connection is accepted in a listener's life.
    auto [ec, socket] = co_await l->acceptor.async_accept(asio::as_tuple(runtime::use_awaitable));
    if (ec) co_return;
    peer::link::TlsStream stream(std::move(socket), *ctx);
    auto [hs] = co_await stream.async_handshake(peer::link::TlsStream::server, asio::as_tuple(runtime::use_awaitable));
    // A failed handshake still fulfils both promises, with an empty binding and a count of 0, so a
    // waiting test gets an answer instead of running into its timeout.
    if (hs) {
      l->binding.set_value({});
      l->frames_read.set_value(0);
      co_return;
    }
    l->binding.set_value(pairing::binding_from_server(stream).value());
    // Reading goes on until the first failure, such as the client closing the connection. The
    // count is published only then, so `read` becoming ready also shows that the connection is
    // over.
    std::size_t n = 0;
    while ((co_await peer::wire::read_frame(stream)).ok()) ++n;
    l->frames_read.set_value(n);
  }
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()}; }
};

TEST(PairingClient, ASilentListenerCannotHoldTheClient) {
  runtime::Runtime rt(2);
  SilentListener listener(rt);
  peertest::Node me;
  auto id = std::make_shared<const identity::Identity>(me.id);
  auto clock = runtime::std_clock();
  peer::join::Limits limits;
  limits.exchange = 200ms;
  auto got = rt.block_on(
      peer::join::pair_with(me.pins, listener.endpoint(), id, "12345678", *clock, hello(), limits));
  ASSERT_FALSE(got.ok());
  const std::string where = peer::link::text_of(listener.endpoint());
  EXPECT_EQ(got.error().alternate(), where + " did not finish the pairing exchange within 200ms");
  // The listener accepted the connection, so running out of time must not be classed as an address
  // that was never reached.
  EXPECT_FALSE(peer::reach::never_reached(got.error()));
  // The client's hello went out and then the connection was closed.
  ASSERT_EQ(listener.read.wait_for(10s), std::future_status::ready);
  // Exactly the hello: with no reply to judge, the client has no further frame to send.
  EXPECT_EQ(listener.read.get(), 1u);
}

TEST(PairingClient, ACodeOfTheWrongShapeSendsNoFrame) {
  runtime::Runtime rt(2);
  for (const char* code : {"1234567", "123456789", "1234 5678", "1234567a"}) {
    // A new listener for each code, since each one serves a single connection.
    SilentListener listener(rt);
    peertest::Node me;
    auto id = std::make_shared<const identity::Identity>(me.id);
    auto clock = runtime::std_clock();
    auto got = rt.block_on(peer::join::pair_with(me.pins, listener.endpoint(), id, code, *clock, hello()));
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_EQ(got.error().alternate(), "a pairing code is 8 digits") << code;
    // The count is set only after an accept, so this also shows that the client connected before
    // the code was refused.
    ASSERT_EQ(listener.read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.read.get(), 0u) << code;
  }
}

TEST(PairingClient, BothEndsExportTheSameBinding) {
  runtime::Runtime rt(2);
  SilentListener listener(rt);
  peertest::Node me;
  auto ctx = peer::tls::client_config(me.id, peer::tls::PinnedPeerVerifier::pairing(me.pins)).value();
  // The arguments are taken by value so that they live in the coroutine's frame across its
  // suspensions; the lambda captures nothing that could go away.
  auto dial = [](tcp::endpoint to, peer::tls::Context c) -> Task<std::pair<base::Result<pairing::Bytes>, std::string>> {
    peer::link::TlsStream stream(co_await asio::this_coro::executor, *c);
    auto before = pairing::binding_from_client(stream);
    co_await stream.next_layer().async_connect(to, runtime::use_awaitable);
    co_await stream.async_handshake(peer::link::TlsStream::client, runtime::use_awaitable);
    // Asks for the server's export on the client's end of a finished handshake, which must fail
    // just as the export before the handshake does.
    auto wrong_end = pairing::binding_from_server(stream);
    // Both exports that must fail are folded into one string: "exported" if either succeeded,
    // otherwise the error of the early one.
    co_return std::pair{pairing::binding_from_client(stream),
                        before.ok() || wrong_end.ok() ? std::string("exported") : before.error().message()};
  };
  auto [mine, early] = rt.block_on(dial(listener.endpoint(), ctx));
  EXPECT_EQ(early, "exporting TLS keying material");
  ASSERT_TRUE(mine.ok()) << mine.error().alternate();
  EXPECT_EQ(mine->size(), 32u);
  // The listener may have set the value already; the promise keeps it until the future is taken.
  auto theirs = listener.binding.get_future();
  ASSERT_EQ(theirs.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(theirs.get(), *mine);
}

TEST(PairingClient, TheTransportMarksAnAddressWhereNothingAnswered) {
  runtime::Runtime rt(2);
  peertest::Node me;
  pairing::PeerPairer pairer(std::make_shared<const identity::Identity>(me.id), me.pins, runtime::std_clock(), hello());
  const std::uint16_t port = testsupport::free_port();
  auto got = rt.block_on(pairer.pair(fleet::SocketAddress{"127.0.0.1", port, false}, "12345678"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(peer::reach::was_never_reached(got.error()));
  // message() is the outermost context alone, so the system's own wording for the refusal is not
  // compared.
  EXPECT_EQ(got.error().message(), "connecting to 127.0.0.1:" + std::to_string(port));

  // A machine that answered and then failed is no such address.
  SilentListener listener(rt);
  peer::join::Limits limits;
  limits.exchange = 100ms;
  pairing::PeerPairer impatient(std::make_shared<const identity::Identity>(me.id), me.pins, runtime::std_clock(),
                                hello(), limits);
  auto answered = rt.block_on(
      impatient.pair(fleet::SocketAddress{"127.0.0.1", listener.endpoint().port(), false}, "12345678"));
  ASSERT_FALSE(answered.ok());
  EXPECT_FALSE(peer::reach::was_never_reached(answered.error()));
}

// A walk says it passes an address over only when another follows: never of the last one,
// whether every address refused or one answered and ended the walk.
TEST(PairingClient, AWalkPassesOverAnAddressOnlyWhenAnotherFollows) {
  runtime::Runtime rt(2);
  peertest::Node me;
  auto id = std::make_shared<const identity::Identity>(me.id);
  peer::join::Limits limits;
  limits.exchange = 200ms;
  // Nothing listens at these: each refuses the connection.
  const fleet::SocketAddress a{"127.0.0.1", testsupport::free_port(), false};
  const fleet::SocketAddress b{"127.0.0.1", testsupport::free_port(), false};
  const fleet::SocketAddress c{"127.0.0.1", testsupport::free_port(), false};
  struct Walked {
    peer::join::Walk walk;
    // `tried` gets each address the walk reports trying, `passed` just those it reports moving on
    // from.
    std::vector<std::string> tried, passed;
  };
  auto walk = [&](std::vector<fleet::SocketAddress> addresses) {
    Walked w;
    auto walking = peer::join::pair_any(
        std::move(addresses), me.pins, id, "12345678", *runtime::std_clock(), hello(),
        [&](const fleet::SocketAddress& at) { w.tried.push_back(at.to_string()); }, limits,
        [&](const fleet::SocketAddress& at, const base::Error& e) {
          EXPECT_TRUE(peer::join::passed_over_text(e).ends_with(" \u2014 nothing answered there; trying the next address\n"));
          w.passed.push_back(at.to_string());
        });
    // The callbacks write to `w` by reference, so the walk has to finish here, before `w` is
    // returned.
    w.walk = rt.block_on(std::move(walking));
    return w;
  };
  using Names = std::vector<std::string>;
  // Each row pairs the addresses with those expected to be passed over, which is all but the last:
  // a, b, c gives a and b.
  const std::vector<std::pair<std::vector<fleet::SocketAddress>, Names>> refusing{
      {{a}, {}},
      {{a, b}, {a.to_string()}},
      {{a, b, c}, {a.to_string(), b.to_string()}},
  };
  for (const auto& [addresses, passed] : refusing) {
    SCOPED_TRACE(addresses.size());
    Walked w = walk(addresses);
    EXPECT_FALSE(w.walk.outcome.has_value());
    EXPECT_TRUE(w.walk.none_answered);
    EXPECT_EQ(w.tried.size(), addresses.size());
    // The last address counts as a failure though it is not passed over: three addresses give
    // three failures and two passes.
    EXPECT_EQ(w.walk.failures.size(), addresses.size());
    EXPECT_EQ(w.passed, passed);
  }

  // One that answered and failed ends the walk: the address after it is never tried, and it
  // is not passed over either.
  SilentListener listener(rt);
  const fleet::SocketAddress answering{"127.0.0.1", listener.endpoint().port(), false};
  // `a` refuses and is passed over, `answering` shakes hands and then uses up the 200ms, and `b`
  // must stay untouched.
  Walked w = walk({a, answering, b});
  EXPECT_FALSE(w.walk.outcome.has_value());
  EXPECT_FALSE(w.walk.none_answered);
  EXPECT_EQ(w.tried, (Names{a.to_string(), answering.to_string()}));
  EXPECT_EQ(w.passed, Names{a.to_string()});
}

}  // namespace
