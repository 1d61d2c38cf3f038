// SYNs a listening socket drops by its caller's /24, with exceptions: checked against the
// kernel itself, with callers bound to addresses of the loopback's /8.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "agent/runtime/sockets.hpp"
#include "agent/runtime/syn_drop.hpp"
#include "support/loopback.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::tcp;
using testsupport::expect_answered;

struct Listening {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  Listening() {
    EXPECT_FALSE(runtime::open_cloexec(acceptor, tcp::v4()));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }
};

std::string at_host(const address_v4& prefix, unsigned host) {
  return address_v4((prefix.to_uint() & 0xffffff00u) | host).to_string();
}

TEST(DropSyns, DropsBareSynsFromListedPrefixesSaveExceptionsUpToTheCaps) {
  Listening l;
  // Every other /24 of 127.10/16 and on, a few past the cap; an exception in every third of
  // them, and one past the cap.
  runtime::SynDrops drops;
  for (unsigned i = 0; i < runtime::kMostDropped + 6; ++i)
    drops.prefixes.push_back(address_v4((127u << 24) | ((10u + i / 128) << 16) | ((2u * (i % 128)) << 8) | 77u));
  for (unsigned j = 0; j <= runtime::kMostExcepted; ++j)
    drops.except.push_back(address_v4((drops.prefixes[3 * j].to_uint() & 0xffffff00u) | 9u));
  ASSERT_FALSE(runtime::drop_syns(l.acceptor, drops));

  const auto& p = drops.prefixes;
  expect_answered(l.port, {
      {at_host(p[0], 5), false},
      {at_host(p[511], 200), false},
      {at_host(p[runtime::kMostDropped - 1], 5), false},
      {at_host(p[3], 10), false},                                  // beside an exception
      {drops.except[runtime::kMostExcepted].to_string(), false},  // past the exceptions' cap
      {at_host(p[runtime::kMostDropped], 5), true},               // past the prefixes' cap
      {"127.10.1.5", true},                                       // the /24 beside the first
      {"127.0.0.1", true},
      {drops.except[0].to_string(), true},
      {drops.except[runtime::kMostExcepted - 1].to_string(), true},
  });
}

TEST(DropSyns, LeavesConnectionsMadeAloneAndDropsNothingOnceCleared) {
  Listening l;
  const int made = testsupport::dial_from("127.20.0.5", l.port);
  ASSERT_TRUE(testsupport::connected(made, 5000));
  boost::system::error_code ec;
  auto taken = runtime::take_queued(l.acceptor, ec);
  ASSERT_TRUE(taken) << ec.message();

  // The connection made has the listener's filter as it stood; one listed since is still heard.
  ASSERT_FALSE(runtime::drop_syns(l.acceptor, {.prefixes = {address_v4::from_string("127.20.0.0")}}));
  ASSERT_EQ(::send(made, "x", 1, 0), 1);
  char byte = 0;
  pollfd p{taken->fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(taken->fd, &byte, 1, 0), 1);
  expect_answered(l.port, {{"127.20.0.6", false}, {"127.20.1.6", true}});

  ASSERT_FALSE(runtime::drop_syns(l.acceptor, {}));
  expect_answered(l.port, {{"127.20.0.7", true}});
  // Clearing what is clear already is no error.
  EXPECT_FALSE(runtime::drop_syns(l.acceptor, {}));
  ::close(taken->fd);
  ::close(made);
}

}  // namespace
