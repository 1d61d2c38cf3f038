#pragma once
// The pairing ceremony on a peer connection: the frame codec over the TLS stream carries
// the frames, and a limit on the clock bounds the whole conversation. The limit closes the
// socket when it passes, so a TLS operation that does not heed cancellation ends as well.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "agent/identity/identity.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/drive.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/expire.hpp"

namespace peer::pair {

// Whole frames over a stream, through the peer channel's codec.
template <class Stream>
struct StreamChannel {
  Stream& stream;
  runtime::Task<base::Status> write(const PeerFrame& f) { return wire::write_frame(stream, f); }
  runtime::Task<base::Result<PeerFrame>> read() { return wire::read_frame(stream); }
};

// True when the operation finished within `limit`. `closable` (the socket or acceptor the
// operation waits on) is closed otherwise. Compiled once, in stream.cpp.
runtime::Task<bool> within(runtime::Clock& clock, runtime::Clock::duration limit,
                           boost::asio::ip::tcp::socket& closable, runtime::Task<> op);
runtime::Task<bool> within(runtime::Clock& clock, runtime::Clock::duration limit,
                           boost::asio::ip::tcp::acceptor& closable, runtime::Task<> op);

// The operation's result, or nothing when `limit` passed first and `closable` was closed.
// The result waits aside, so that every result type shares the one race above.
template <class T, class Closable>
runtime::Task<std::optional<T>> within(runtime::Clock& clock, runtime::Clock::duration limit, Closable& closable,
                                       runtime::Task<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto keeping = runtime::detail::keep_result(std::move(op), out);
  if (!co_await within(clock, limit, closable, std::move(keeping))) co_return std::nullopt;
  co_return std::move(*out);
}

// Runs the ceremony in `role` on a connection whose handshake completed; `peer` is the id
// the far end's certificate proves and `binding` this connection's channel binding. Fails
// with "a pairing code is 8 digits" before any frame for a code of another shape. Never
// closes the stream.
runtime::Task<base::Result<PairingOutcome>> ceremony(link::TlsStream& stream, const identity::Identity& me,
                                                     fleet::NodeId peer, pairing::Bytes binding, std::string code,
                                                     Role role, PeerFrame::Hello hello);

}  // namespace peer::pair
