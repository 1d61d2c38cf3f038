/*
 * Runs one socket operation against a deadline task in a race that the first to finish wins. When
 * the deadline wins, it closes the socket or acceptor, which forces the operation to end, and the
 * caller gets false or an empty optional. The templates in the header, and through them the frame
 * read, all come down to that one race.
 */
#include "agent/peer/bounded.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/runtime/sockets.hpp"

namespace peer::bounded {

namespace {

// `closable` is the socket or acceptor the operation waits on.
template <class Closable>
runtime::Task<> close_at(runtime::Clock& clock, runtime::Clock::time_point at, Closable& closable) {
  // A cancelled wait (the operation won) closes nothing.
  if (!co_await runtime::expire_at(clock, at)) co_return;
  // The error_code overload keeps a failing close from throwing out of this side of the race.
  boost::system::error_code ignored;
  closable.close(ignored);
}

template <class Closable>
runtime::Task<bool> race(runtime::Clock& clock, runtime::Clock::time_point at, Closable& closable,
                         runtime::Task<> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto closing = close_at(clock, at, closable);
  // The operator returns only after both sides have ended, so an operation that ignores
  // cancellation would hold it up if the socket stayed open.
  auto r = co_await (std::move(op) || std::move(closing));
  // Index 0 is the left operand, the operation; swapping the operands would invert the answer.
  co_return r.index() == 0;
}

}  // namespace

runtime::Task<boost::system::error_code> connect(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::ip::tcp::endpoint addr) {
  // A socket not yet open takes the address family of `addr`; one opened by the caller keeps its
  // settings.
  if (!socket.is_open()) {
    if (auto failed = runtime::open_cloexec(socket, addr.protocol())) co_return failed;
  }
  auto [ec] = co_await socket.async_connect(addr, boost::asio::as_tuple(runtime::use_awaitable));
  co_return ec;
}

runtime::Task<bool> until(runtime::Clock& clock, runtime::Clock::time_point at, boost::asio::ip::tcp::socket& socket,
                          runtime::Task<> op) {
  return race(clock, at, socket, std::move(op));
}

runtime::Task<bool> until(runtime::Clock& clock, runtime::Clock::time_point at, boost::asio::ip::tcp::acceptor& acceptor,
                          runtime::Task<> op) {
  return race(clock, at, acceptor, std::move(op));
}

runtime::Task<std::optional<base::Result<wire::PeerFrame>>> read_frame_until(wire::TlsStream& stream,
                                                                             runtime::Clock& clock,
                                                                             runtime::Clock::time_point at) {
  auto reading = wire::read_frame(stream);
  // Closing goes to the TCP socket under the TLS layer. An empty result means time ran out, while
  // a failed read is an error inside a result that is present.
  auto got = co_await until(clock, at, stream.next_layer(), std::move(reading));
  co_return got;
}

}  // namespace peer::bounded
