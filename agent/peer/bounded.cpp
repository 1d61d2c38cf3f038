#include "agent/peer/bounded.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace peer::bounded {

namespace {

runtime::Task<> close_at(runtime::Clock& clock, runtime::Clock::time_point at, boost::asio::ip::tcp::socket& socket) {
  // A cancelled wait (the operation won) closes nothing.
  if (!co_await runtime::expire_at(clock, at)) co_return;
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

runtime::Task<boost::system::error_code> connect(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::ip::tcp::endpoint addr) {
  auto [ec] = co_await socket.async_connect(addr, boost::asio::as_tuple(runtime::use_awaitable));
  co_return ec;
}

runtime::Task<bool> until(runtime::Clock& clock, runtime::Clock::time_point at, boost::asio::ip::tcp::socket& socket,
                          runtime::Task<> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto closing = close_at(clock, at, socket);
  auto race = std::move(op) || std::move(closing);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

runtime::Task<std::optional<base::Result<wire::PeerFrame>>> read_frame_until(wire::TlsStream& stream,
                                                                             runtime::Clock& clock,
                                                                             runtime::Clock::time_point at) {
  auto reading = wire::read_frame(stream);
  auto got = co_await until(clock, at, stream.next_layer(), std::move(reading));
  co_return got;
}

}  // namespace peer::bounded
