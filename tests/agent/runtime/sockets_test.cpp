// Taking connections off a listening socket's queue without the reactor: in the order they
// came, each with its caller's address, never waiting on an empty queue, and close-on-exec.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "agent/runtime/sockets.hpp"
#include "support/loopback.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t local_port(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

TEST(TakeQueued, TakesQueuedConnectionsInTurnWithTheirCallersAndNeverWaitsOnAnEmptyQueue) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(runtime::open_cloexec(acceptor, tcp::v4()));
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen();
  const tcp::endpoint at = acceptor.local_endpoint();

  boost::system::error_code ec;
  // A blocking accept would hang the test here.
  EXPECT_FALSE(runtime::take_queued(acceptor, ec));
  EXPECT_FALSE(ec) << ec.message();

  const char* callers[] = {"127.0.0.1", "127.0.0.7", "127.0.0.3"};
  std::vector<int> dialled;
  for (const char* from : callers) {
    dialled.push_back(testsupport::dial_from(from, at.port()));
    ASSERT_TRUE(testsupport::connected(dialled.back(), 5000)) << from;
  }
  for (std::size_t i = 0; i < dialled.size(); ++i) {
    auto taken = runtime::take_queued(acceptor, ec);
    ASSERT_TRUE(taken) << "connection " << i << ": " << ec.message();
    EXPECT_EQ(taken->peer.address().to_string(), callers[i]);
    EXPECT_EQ(taken->peer.port(), local_port(dialled[i]));
    EXPECT_NE(::fcntl(taken->fd, F_GETFD) & FD_CLOEXEC, 0) << "a child started meanwhile would inherit it";
    ::close(taken->fd);
    ::close(dialled[i]);
  }
  EXPECT_FALSE(runtime::take_queued(acceptor, ec));
  EXPECT_FALSE(ec);

  // An error that ends the accepting is told, not taken for an empty queue.
  acceptor.close();
  EXPECT_FALSE(runtime::take_queued(acceptor, ec));
  EXPECT_TRUE(ec);
}

}  // namespace
