/*
 * Makes raw descriptors with `socket` and `accept4`, setting close-on-exec in the same call, and
 * then hands them to Asio or, from `take_queued`, to the caller. Both accepting functions first
 * make the listener non-blocking and retry errors that concern a single connection. On an empty
 * queue `accept_cloexec` suspends until the listener is readable, while `take_queued` returns at
 * once.
 */
#include "agent/runtime/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>

namespace runtime {

namespace {

using boost::system::error_code;

error_code os_error(int err) { return error_code(err, boost::system::system_category()); }

template <class Socket, class Protocol>
error_code open_as(Socket& s, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return os_error(errno);
  error_code ec;
  s.assign(protocol, fd, ec);
  // After a failed `assign` the socket does not own the descriptor, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

error_code open_cloexec(asio::ip::tcp::acceptor& s, const asio::ip::tcp& protocol) { return open_as(s, protocol); }
error_code open_cloexec(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol) { return open_as(s, protocol); }
error_code open_cloexec(asio::ip::udp::socket& s, const asio::ip::udp& protocol) { return open_as(s, protocol); }

Task<std::tuple<error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor, Executor ex) {
  asio::ip::tcp::socket socket(std::move(ex));
  error_code ec;
  // A connection that vanished between the wake and the accept must not block the thread.
  if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
  while (!ec) {
    // Checked each round, since the acceptor may have been closed while the coroutine was
    // suspended below.
    if (!acceptor.is_open()) {
      ec = asio::error::operation_aborted;
      break;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto protocol = acceptor.local_endpoint(ec).protocol();
      if (!ec) socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      break;
    }
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED && err != EPROTO) {
      ec = os_error(err);
      break;
    }
    // Only an empty queue suspends; an interrupted call or an aborted connection goes straight
    // back to `accept4`.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [waited] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
      ec = waited;
    }
  }
  co_return std::tuple<error_code, asio::ip::tcp::socket>{ec, std::move(socket)};
}

std::optional<Taken> take_queued(asio::ip::tcp::acceptor& acceptor, error_code& ec) {
  ec.clear();
  if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
  while (!ec) {
    Taken taken;
    // Carries the buffer's room in and the address length out: an IPv4 peer turns it into 16,
    // which `resize` then receives.
    socklen_t size = static_cast<socklen_t>(taken.peer.capacity());
    const int fd = ::accept4(acceptor.native_handle(), taken.peer.data(), &size, SOCK_CLOEXEC);
    if (fd >= 0) {
      taken.fd = fd;
      taken.peer.resize(size);
      return taken;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    // For these three errors `ec` stays clear, so the loop tries again.
    if (err != EINTR && err != ECONNABORTED && err != EPROTO) ec = os_error(err);
  }
  return std::nullopt;
}

}  // namespace runtime
