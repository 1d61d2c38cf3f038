// What the listener has the kernel drop while its gate paces prefixes: checked against the
// kernel, with a gate whose memory a host churning from more addresses than it remembers filled.

#include "agent/peer/shed.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/runtime/sockets.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

using peer::gate::Gate;
using peer::gate::Slot;
using testsupport::expect_answered;

boost::asio::ip::address at(const std::string& a) { return boost::asio::ip::make_address(a); }

fleet::NodeId nid(std::uint8_t b) {
  fleet::NodeId::Bytes bytes;
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}

TEST(PeerShed, APacedPrefixIsDroppedUntilItsPaceEndsOrItIsForgivenSaveWherePinnedNodesProvedThemselves) {
  runtime::FakeClock clock;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto gate = std::make_shared<Gate>(64, 8);
  std::vector<Slot> slots;
  auto take = [&](const std::string& from) {
    auto slot = peer::gate::take(gate, at(from), pair[0], false, clock.now());
    EXPECT_TRUE(slot.has_value()) << from;
    if (slot) slots.push_back(std::move(*slot));
  };
  // The lane full, then as many displacements from new addresses as it remembers.
  for (std::size_t i = 0; i < 64 + peer::gate::kRemembered; ++i)
    take("127.30." + std::to_string(i / 256) + "." + std::to_string(i % 256));

  testsupport::TempDir dir;
  auto proven = identity::ProvenAddresses::following(identity::PinStore::in(dir.path()));
  proven->reached(nid(1), at("127.31.0.7"), 34501);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  ASSERT_FALSE(runtime::open_cloexec(acceptor, boost::asio::ip::tcp::v4()));
  acceptor.bind({at("127.0.0.1"), 0});
  acceptor.listen();
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto shedding = peer::shed::start(acceptor);

  // Displacing with the memory full paces the prefix: its SYNs are dropped but the proven
  // address's, and those of prefixes that displaced while there was room are not.
  take("127.31.0.5");
  peer::shed::keep_up(shedding, acceptor, *gate, *proven, clock);
  expect_answered(port, {{"127.31.0.9", false}, {"127.31.0.5", false}, {"127.31.0.7", true},
                         {"127.30.0.1", true}, {"127.32.0.9", true}});

  // Its pace ends.
  clock.advance(peer::gate::kFirstPause);
  peer::shed::keep_up(shedding, acceptor, *gate, *proven, clock);
  expect_answered(port, {{"127.31.0.10", true}});

  // Another prefix is paced, and forgiven once its caller completes a handshake.
  take("127.33.0.5");
  clock.advance(peer::shed::kAtMostEvery);
  peer::shed::keep_up(shedding, acceptor, *gate, *proven, clock);
  expect_answered(port, {{"127.33.0.9", false}, {"127.31.0.11", true}});
  ASSERT_TRUE(slots.back().reached(peer::gate::Stage::joining));
  clock.advance(peer::shed::kAtMostEvery);
  peer::shed::keep_up(shedding, acceptor, *gate, *proven, clock);
  expect_answered(port, {{"127.33.0.10", true}});
  EXPECT_FALSE(shedding.next) << "nothing dropped, nothing to look at again";

  slots.clear();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
