// The errors a person meets when a machine cannot be found, reached or named, each made by the
// code that makes it (real sockets on loopback where one is dialled): each says what to try,
// and names the machine at most once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/bench/link.hpp"
#include "agent/discovery/beacon.hpp"
#include "agent/fleet/pairing.hpp"
#include "agent/pairing/client.hpp"
#include "agent/peer/control.hpp"
#include "agent/runtime/runtime.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/peer.hpp"
#include "support/fake_host.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The local link with no agent on it.
struct NoAgents final : discovery::DiscoveryBrowser {
  base::Result<discovery::BeaconReceiver> browse(discovery::Pinned) override {
    return discovery::BeaconChannel::make(discovery::kBeaconRoom).subscribe();
  }
};

TEST(NextSteps, EachErrorSaysWhatToTryAndNamesTheMachineOnce) {
  testsupport::TempDir tmp;
  testsupport::FakeHost host;
  host.real_files();
  const auto config = tmp / "config";
  host.environment.set("CORVANECTL_CONFIG_DIR", config.string());
  const commands::Context ctx{host, config::config_dir(host.env())};
  const std::uint16_t silent = testsupport::free_port();
  const std::string at = "127.0.0.1:" + std::to_string(silent);

  // `peer add` where nothing answers.
  auto added = commands::peer::add(ctx, {.target = at, .code = "12345678"});
  ASSERT_FALSE(added.ok());

  // A fingerprint no pin has.
  testsupport::write_file(config / "peers.json",
                          R"([{"id":")" + std::string(64, 'a') + R"(","public_key":")" + std::string(64, 'e') +
                              R"(","name":"box","paired_at":1,"controller":false,"bench":false}])");
  auto unknown = commands::peer::find_node(identity::PinStore::in(config), "0123");
  ASSERT_FALSE(unknown.ok());

  // A ".local" name neither the resolver nor the link knows.
  commands::bench::address::Resolvers link;
  link.local_link = [](const runtime::Executor&) -> base::Result<std::unique_ptr<discovery::DiscoveryBrowser>> {
    return std::unique_ptr<discovery::DiscoveryBrowser>(std::make_unique<NoAgents>());
  };
  link.browse_budget = 200ms;
  auto no_such = [](std::string_view typed, std::uint16_t) -> base::Result<std::vector<discovery::SocketAddress>> {
    return base::fail(base::Error("Name or service not known").context(fmt::format("resolving {}", typed)));
  };
  auto unresolved = commands::peer::resolve_target("nosuch.local", link, no_such);
  ASSERT_FALSE(unresolved.ok());

  // The page's control of a paired machine whose agent is not listening, and a bench node so.
  runtime::Runtime rt(1);
  auto me = std::make_shared<const identity::Identity>(identity::Identity::generate());
  const auto pins = identity::PinStore::in(tmp / "pins");
  const auto far = identity::Identity::generate().node_id();
  const peer::link::tcp::endpoint closed(boost::asio::ip::make_address("127.0.0.1"), silent);
  const peer::control::Outward out{pins, me, runtime::std_clock(), {}};
  auto controlled = rt.block_on(peer::control::exchange(out, closed, far, peer::link::SelfIntro{},
                                                        peer::wire::PeerFrame{peer::wire::PeerFrame::Control{}}, 5s));
  ASSERT_FALSE(controlled.ok());
  auto dialled = rt.block_on(peer::bench::dial(pins, closed, *me, *runtime::std_clock()));
  ASSERT_FALSE(dialled.ok());

  // The page's pairing at an address a person typed.
  pairing::PeerPairer pairer(me, pins, runtime::std_clock(), peer::pair::own_hello("me"));
  auto typed = rt.block_on(fleet::pair_over_addresses(pairer, {{"127.0.0.1", silent, false}}, "12345678", fleet::kTyped));
  ASSERT_FALSE(typed.ok());

  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> steps;  // what it must hold
    std::string machine;             // named at most once
  };
  const Case cases[] = {
      {"peer add, nothing answers", base::report(added.error()),
       {"`corvanectl agent status`", "port " + std::to_string(silent) + " is open", "the address is right",
        "still good"},
       "127.0.0.1"},
      {"no pin matches", base::report(unknown.error()), {"`corvanectl peer list`"}, "0123"},
      {"an unknown .local name", base::report(unresolved.error()), {"(mDNS)", "Check the name"}, "nosuch.local"},
      {"not_routable", peer::control::direct_failure(controlled.error()),
       {"its agent may not be running", "`corvanectl agent status`"}, "127.0.0.1"},
      {"bench unreachable", commands::bench::BenchError::from_dial(at, dialled.error()).obj.message,
       {"its agent may not be running"}, "127.0.0.1"},
      {"pairing at a typed address", typed.error().alternate(), {"the address typed"}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.text);
    for (const std::string& step : c.steps) EXPECT_NE(c.text.find(step), std::string::npos) << step;
    EXPECT_EQ(count(c.text, c.machine), 1u);
    EXPECT_EQ(c.text.find("advertised"), std::string::npos);
  }
}

}  // namespace
