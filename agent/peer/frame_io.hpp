#pragma once
// The frame codec of frame.hpp on any stream. The TLS stream's pair is compiled once in
// frame.cpp; include this only to speak frames on another kind of stream.

#include <algorithm>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agent/peer/frame.hpp"
#include "agent/peer/tls.hpp"

namespace peer::wire {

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
