// The frame codec over a plain socket pair: the length prefix, the 1 MiB limit both ways,
// streams that end early, bodies that do not decode, and frames back to back.

#include "agent/peer/frame_io.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using peer::wire::PeerFrame;
using Socket = asio::local::stream_protocol::socket;

// Joins two stream sockets on one runtime, so a test can put bytes in at `writer` and run the
// frame reader at the other end. `rt` is declared before the sockets because they are built on its
// executor: it is constructed first and destroyed last.
struct Pair {
  runtime::Runtime rt{2};
  Socket reader{rt.executor()}, writer{rt.executor()};
  Pair() { asio::local::connect_pair(reader, writer); }
  ~Pair() {
    // The overloads taking an error code do not throw, which a destructor needs; a test may also
    // have closed `writer` already.
    boost::system::error_code ec;
    reader.close(ec);
    writer.close(ec);
  }
  // Goes round the frame writer, so a test can send prefixes and bodies that it would not produce.
  // The write blocks until the socket has taken all the bytes, and nobody reads meanwhile, so keep
  // them few.
  void send_raw(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }
  base::Result<PeerFrame> read() { return rt.block_on(peer::wire::read_frame(reader)); }
  // A frame that was read becomes a text matching no expected error, so the comparison fails
  // readably instead of asking a success for its error.
  std::string read_error() {
    auto r = read();
    return r ? "read a frame" : r.error().alternate();
  }
};

// Each cast keeps the low eight bits of its shift: 300 is 0x0000012c and gives 00 00 01 2c.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

PeerFrame refused(std::string reason) { return PeerFrame{PeerFrame::PairRefused{std::move(reason)}}; }

// A pair_refused frame whose body is exactly `len` bytes.
PeerFrame frame_of_body_length(std::size_t len) {
  // Measures the encoding around an empty reason, then fills the rest with `x`, which JSON does
  // not escape, so each adds one byte. `len` must be no smaller than that measure, or the
  // subtraction wraps.
  std::string empty;
  refused("").serialize(empty);
  return refused(std::string(len - empty.size(), 'x'));
}

TEST(FrameCodec, PrefixesTheBigEndianLengthAndReadsFramesBackInOrder) {
  auto bytes = peer::wire::encode_frame(frame_of_body_length(300));
  ASSERT_TRUE(bytes);
  // The explicit 4 is needed: the literal starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(bytes->substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(bytes->size(), 304u);

  Pair p;
  auto first = refused("one"), second = PeerFrame{PeerFrame::Commit{"abc"}};
  ASSERT_TRUE(p.rt.block_on(peer::wire::write_frame(p.writer, first)));
  ASSERT_TRUE(p.rt.block_on(peer::wire::write_frame(p.writer, second)));
  // Both frames are already in the stream, so the first read must stop exactly where its body
  // ends.
  EXPECT_EQ(p.read().value(), first);
  EXPECT_EQ(p.read().value(), second);
  // A body may end in white space; nothing else may follow the value.
  const std::string spaced = "{\"type\":\"commit\",\"epoch\":\"e\"}\n\r\t  ";
  p.send_raw(be32(static_cast<std::uint32_t>(spaced.size())) + spaced);
  EXPECT_EQ(p.read().value(), (PeerFrame{PeerFrame::Commit{"e"}}));
}

TEST(FrameCodec, TheLimitIsOneMebibyteBothWays) {
  Pair p;
  const auto largest = frame_of_body_length(1048576);
  // Written from a task of its own: the reader drains the socket meanwhile.
  std::thread writer([&] { EXPECT_TRUE(p.rt.block_on(peer::wire::write_frame(p.writer, largest))); });
  auto back = p.read();
  // Joined before the assertion below, which returns on failure: destroying a joinable thread
  // would terminate the process.
  writer.join();
  ASSERT_TRUE(back) << back.error().alternate();
  EXPECT_EQ(*back, largest);

  auto too_big = p.rt.block_on(peer::wire::write_frame(p.writer, frame_of_body_length(1048577)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().alternate(), "refusing to send a 1048577-byte frame");
  // Nothing reached the stream: the next frame reads cleanly.
  ASSERT_TRUE(p.rt.block_on(peer::wire::write_frame(p.writer, refused("after"))));
  EXPECT_EQ(p.read().value(), refused("after"));

  for (std::uint32_t announced : {1048577u, 4294967295u}) {
    Pair q;
    // No body follows and the writer stays open, so the error has to come from the prefix alone.
    q.send_raw(be32(announced));
    EXPECT_EQ(q.read_error(), fmt::format("peer announced a {}-byte frame; the limit is 1048576", announced));
  }
}

TEST(FrameCodec, AStreamThatEndsEarlyIsAnEarlyEofUnderWhatWasBeingRead) {
  // Announces ten bytes but holds nine, so no cut of it is a whole frame; 12 sent bytes are the
  // prefix and eight of the body.
  const std::string whole = be32(10) + "{\"type\":\"";
  struct Case {
    std::size_t sent;
    const char* error;
  } cases[] = {
      {0, "reading a peer frame length: early eof"}, {1, "reading a peer frame length: early eof"},
      {3, "reading a peer frame length: early eof"}, {4, "reading a peer frame body: early eof"},
      {12, "reading a peer frame body: early eof"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.send_raw(whole.substr(0, c.sent));
    p.writer.close();
    EXPECT_EQ(p.read_error(), c.error) << c.sent << " bytes";
  }
}

TEST(FrameCodec, BodiesThatAreNotOneFrameFailToDecode) {
  for (std::string body : {std::string(), std::string("{\"type\":\"commit\",\"epoch\":\"a\"}{\"type\":\"commit\",\"epoch\":\"b\"}"),
                           std::string("{\"type\":\"no_such_frame\"}"), std::string("{\"type\":\"commit\"}")}) {
    Pair p;
    // The prefix matches each body, so only the decoding can fail.
    p.send_raw(be32(static_cast<std::uint32_t>(body.size())) + body);
    auto r = p.read();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "decoding a peer frame") << body;
    EXPECT_EQ(r.error().causes().size(), 1u) << body;
  }
}

}  // namespace
