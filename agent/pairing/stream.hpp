#pragma once
// The pairing ceremony on a peer connection: the frame codec over the TLS stream carries
// the frames, and a limit on the clock bounds the whole conversation. The limit closes the
// socket when it passes, so a TLS operation that does not heed cancellation ends as well.

#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/identity/identity.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/drive.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/expire.hpp"

namespace peer::pair {

// Whole frames over a stream, through the peer channel's codec.
template <class Stream>
struct StreamChannel {
  Stream& stream;
  runtime::Task<base::Status> write(const PeerFrame& f) { return wire::write_frame(stream, f); }
  runtime::Task<base::Result<PeerFrame>> read() { return wire::read_frame(stream); }
};

namespace detail {
template <class Closable>
runtime::Task<> close_after(runtime::Clock& clock, runtime::Clock::duration limit, Closable& closable) {
  if (!co_await runtime::expire_after(clock, limit)) co_return;
  boost::system::error_code ignored;
  closable.close(ignored);
}
}  // namespace detail

// The operation's result, or nothing when `limit` passed first. `closable` (the socket or
// acceptor the operation waits on) is closed then.
template <class T, class Closable>
runtime::Task<std::optional<T>> within(runtime::Clock& clock, runtime::Clock::duration limit, Closable& closable,
                                       runtime::Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || detail::close_after(clock, limit, closable));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// Runs the ceremony in `role` on a connection whose handshake completed; `peer` is the id
// the far end's certificate proves and `binding` this connection's channel binding. Fails
// with "a pairing code is 8 digits" before any frame for a code of another shape. Never
// closes the stream.
runtime::Task<base::Result<PairingOutcome>> ceremony(link::TlsStream& stream, const identity::Identity& me,
                                                     fleet::NodeId peer, pairing::Bytes binding, std::string code,
                                                     Role role, PeerFrame::Hello hello);

}  // namespace peer::pair
