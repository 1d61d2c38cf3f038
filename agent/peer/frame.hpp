#pragma once
// Frames on a peer stream: a 4-byte big-endian length, then that many bytes of one frame's
// compact JSON, at most 1 MiB either way. The codec knows nothing of which frame follows
// which, and sets no deadline: a caller that must not wait bounds the call itself.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "agent/peer/tls.hpp"
#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "protocol/peer/wire.hpp"

namespace peer::wire {

inline constexpr std::size_t kMaxFrameLen = 1048576;
// A body's buffer starts at one TLS record's worth and doubles as it fills.
inline constexpr std::size_t kFirstBodyRead = 16384;

// The whole frame as it goes out, length first; or "frame is absurdly large", "refusing to
// send a {}-byte frame" before anything is written.
base::Result<std::string> encode_frame(const PeerFrame& frame);
// The announced length, or "peer announced a {}-byte frame; the limit is {}".
base::Result<std::uint32_t> announced_length(const std::array<std::uint8_t, 4>& prefix);
// One frame from a whole body, under "decoding a peer frame".
base::Result<PeerFrame> decode_body(std::string_view body);

namespace detail {
template <class Stream>
SSL* ssl_of(Stream& s) {
  if constexpr (std::is_same_v<decltype(s.native_handle()), SSL*>) {
    return s.native_handle();
  } else {
    return nullptr;
  }
}
}  // namespace detail

// Reads exactly one frame and nothing beyond it. A stream that ends inside the length (or
// before it) fails as "reading a peer frame length" over "early eof".
template <class Stream>
runtime::Task<base::Result<PeerFrame>> read_frame(Stream& s) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), asio::as_tuple(runtime::use_awaitable));
  if (ec) co_return base::fail(tls::describe(ec, detail::ssl_of(s)).context("reading a peer frame length"));
  auto length = announced_length(prefix);
  if (!length) co_return base::fail(std::move(length).error());
  // The buffer grows with the bytes that arrive, never ahead of them by more than what has
  // come: a peer that announces a megabyte and sends a little holds a little.
  std::string body;
  std::size_t have = 0;
  while (have < *length) {
    if (have == body.size()) body.resize(std::min<std::size_t>(*length, std::max(kFirstBodyRead, 2 * body.size())));
    auto [ec2, m] = co_await s.async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                               asio::as_tuple(runtime::use_awaitable));
    if (ec2) co_return base::fail(tls::describe(ec2, detail::ssl_of(s)).context("reading a peer frame body"));
    have += m;
  }
  co_return decode_body(body);
}

// Writes the frame whole: length and body leave in one buffer, so a small frame travels in
// one TLS record. A stream failure is returned as it is, without context.
template <class Stream>
runtime::Task<base::Status> write_frame(Stream& s, const PeerFrame& frame) {
  namespace asio = boost::asio;
  auto bytes = encode_frame(frame);
  if (!bytes) co_return base::fail(std::move(bytes).error());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(*bytes), asio::as_tuple(runtime::use_awaitable));
  if (ec) co_return base::fail(tls::describe(ec, detail::ssl_of(s)));
  co_return base::Status{};
}

}  // namespace peer::wire
