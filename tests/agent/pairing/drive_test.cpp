// The ceremony over a real connection: both roles as tasks on a runtime, each end of a
// local socket pair carrying one frame per line.

#include "agent/pairing/drive.hpp"

#include <array>
#include <future>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent/runtime/runtime.hpp"
#include "keys.hpp"

namespace {

using pairingtest::id_from;

namespace asio = boost::asio;
using peer::pair::Ceremony;
using peer::pair::PairingOutcome;
using peer::pair::PeerFrame;
using peer::pair::Role;
using runtime::Task;
using Socket = asio::local::stream_protocol::socket;

// Frames travel as serialized text ended by a newline, so that text must not hold a raw newline
// itself. The buffer has to outlive a single read, because bytes that arrive past one newline
// belong to the next frame.
struct LineChannel {
  Socket socket;
  std::string buffer;

  Task<base::Status> write(const PeerFrame& f) {
    std::string text;
    f.serialize(text);
    text.push_back('\n');
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(runtime::use_awaitable, ec));
    // redirect_error puts the failure in ec instead of throwing. The context becomes the error's
    // outermost message, which the closed-connection test compares.
    if (ec) co_return base::fail(base::Error(ec.message()).context("writing a peer frame"));
    co_return base::Status{};
  }
  Task<base::Result<PeerFrame>> read() {
    boost::system::error_code ec;
    // n counts through the newline, though the buffer may hold more. With "ab\ncd", n is 3: two
    // characters are decoded, three are erased and "cd" waits for the next call.
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                    asio::redirect_error(runtime::use_awaitable, ec));
    if (ec) co_return base::fail(base::Error(ec.message()).context("reading a peer frame"));
    auto frame = PeerFrame::deserialize(std::string_view(buffer).substr(0, n - 1));
    buffer.erase(0, n);
    if (!frame) co_return base::fail(base::Error("decoding a peer frame"));
    co_return std::move(frame).value();
  }
};
static_assert(peer::pair::FrameChannel<LineChannel>);

Ceremony begin(const identity::Identity& me, const identity::Identity& peer, std::string_view code, Role role) {
  PeerFrame::Hello h;
  h.version = 1;
  h.name = role == Role::Initiator ? "dialler" : "listener";
  // Both roles pass the same 32 bytes, standing in for the binding that two ends of one TLS
  // connection would share.
  return Ceremony::begin(me, peer.node_id(), pairing::Bytes(32, 9), code, role, std::move(h)).value();
}

// The ceremony is moved from, so each one can be driven only once. Both pointers must stay valid
// until the task finishes.
Task<base::Result<PairingOutcome>> run_side(LineChannel* channel, Ceremony* ceremony) {
  co_return co_await peer::pair::drive(*channel, std::move(*ceremony));
}

struct Ends {
  base::Result<PairingOutcome> init = base::fail(base::Error("not run"));
  base::Result<PairingOutcome> resp = base::fail(base::Error("not run"));
};

// block_on holds its calling thread, and the two sides wait on each other's frames, so the
// responder gets a thread of its own. Joining it before the return makes ends.resp complete and
// keeps the captured locals alive.
Ends pair_over_socket(std::string_view init_code, std::string_view resp_code, bool responder_hangs_up = false) {
  runtime::Runtime rt(2);
  Socket a(rt.executor()), b(rt.executor());
  asio::local::connect_pair(a, b);
  LineChannel init_ch{std::move(a), {}};
  LineChannel resp_ch{std::move(b), {}};
  const auto ka = id_from(1), kb = id_from(2);
  Ceremony ci = begin(ka, kb, init_code, Role::Initiator);
  Ceremony cr = begin(kb, ka, resp_code, Role::Responder);
  Ends ends;
  std::thread responder([&] {
    if (responder_hangs_up) {
      resp_ch.socket.close();
      return;
    }
    ends.resp = rt.block_on(run_side(&resp_ch, &cr));
  });
  ends.init = rt.block_on(run_side(&init_ch, &ci));
  responder.join();
  return ends;
}

TEST(DrivenCeremony, PairsOverAConnection) {
  Ends e = pair_over_socket("31415926", "31415926");
  ASSERT_TRUE(e.init.ok()) << e.init.error().alternate();
  ASSERT_TRUE(e.resp.ok()) << e.resp.error().alternate();
  EXPECT_EQ(e.init->words, e.resp->words);
  // The names cross over: each outcome carries the name from the other side's hello.
  EXPECT_EQ(e.init->name, "listener");
  EXPECT_EQ(e.resp->name, "dialler");
}

TEST(DrivenCeremony, WrongCodeEndsBothSidesAtConfirmation) {
  // The codes differ only in the last digit. Neither socket closes until both sides finish, so
  // each must receive the other's confirmation to fail by itself.
  Ends e = pair_over_socket("31415926", "31415927");
  ASSERT_FALSE(e.init.ok());
  ASSERT_FALSE(e.resp.ok());
  const std::string kFailed = "key confirmation failed: wrong code, or something is relaying this connection";
  EXPECT_EQ(e.init.error().message(), kFailed);
  EXPECT_EQ(e.resp.error().message(), kFailed);
}

TEST(DrivenCeremony, AClosedConnectionEndsWithTheReadError) {
  Ends e = pair_over_socket("31415926", "31415926", true);
  ASSERT_FALSE(e.init.ok());
  // The close races with the initiator's first write: closed earlier, the write fails; closed
  // later, the write can succeed and the read fails.
  EXPECT_TRUE(e.init.error().message() == "writing a peer frame" || e.init.error().message() == "reading a peer frame")
      << e.init.error().alternate();
}

}  // namespace
