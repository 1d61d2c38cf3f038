// The node argument's syntax and its resolution, the local link's fall-back included, with
// the system resolver and the multicast DNS browser replaced, and once with a real browser
// on loopback.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "agent/discovery/mdns.hpp"
#include "agent/runtime/runtime.hpp"
#include "cli/commands/bench/address.hpp"

namespace {

using namespace std::chrono_literals;
using commands::bench::BenchExit;
using commands::bench::address::Endpoint;
using commands::bench::address::NodeAddr;
using commands::bench::address::parse_node;
using commands::bench::address::Resolvers;

TEST(BenchAddress, ParsesHostsPortsAndBracketedAddresses) {
  struct Case {
    const char* typed;
    const char* host;
    std::uint16_t port;
  };
  // A host without a port gets 34334. Without brackets "fe80::1:9000" is itself an IPv6 address,
  // so 9000 belongs to the host and the default port applies. One plus sign and leading zeros are
  // accepted in a port: "+80" and "0080" both give 80.
  for (const Case& c : {Case{"box", "box", 34334}, {"box:9000", "box", 9000}, {"[fe80::1]:9000", "fe80::1", 9000},
                        {"fe80::1", "fe80::1", 34334}, {"fe80::1:9000", "fe80::1:9000", 34334},
                        {"[fe80::1]", "fe80::1", 34334}, {"box:+80", "box", 80}, {"box:0080", "box", 80},
                        {"  box:9000 ", "box", 9000}}) {
    SCOPED_TRACE(c.typed);
    auto got = parse_node(c.typed);
    ASSERT_TRUE(got.ok()) << got.error().obj.message;
    // The first field keeps the argument exactly as typed, so "  box:9000 " retains its spaces
    // there while the host is trimmed to "box".
    EXPECT_EQ(*got, (NodeAddr{c.typed, c.host, c.port}));
  }
}

TEST(BenchAddress, RefusesMalformedArgumentsAsUsageErrors) {
  struct Case {
    const char* typed;
    const char* message;
  };
  // "a:b:c" has more than one colon but is no IPv6 address, so the message asks for brackets.
  // "box:" has an empty port, which leaves two spaces in "port  is". The last row shows that
  // messages quote the untrimmed argument.
  for (const Case& c : {
           Case{"  ", "empty node address"},
           {"a:b:c", "a:b:c: an IPv6 address with a port must be written `[addr]:port`"},
           {"[fe80::1", "[fe80::1: unclosed `[`"},
           {"[fe80::1]x", "[fe80::1]x: expected `:port` after `]`"},
           {":9000", ":9000: empty host"},
           {"[]:9000", "[]:9000: empty host"},
           {"box:0", "box:0: port 0 is not a port"},
           {"box:65536", "box:65536: port 65536 is not a port"},
           {"box:-1", "box:-1: port -1 is not a port"},
           {"box:", "box:: port  is not a port"},
           {"box:abc", "box:abc: port abc is not a port"},
           {"box:++1", "box:++1: port ++1 is not a port"},
           {" box:0 ", " box:0 : port 0 is not a port"},
       }) {
    SCOPED_TRACE(c.typed);
    auto got = parse_node(c.typed);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.message, c.message);
    EXPECT_EQ(got.error().obj.code, "bad_args");
    EXPECT_EQ(got.error().exit, BenchExit::Usage);
    // Typing the same argument again can't succeed, unlike the unreachable error in the resolution
    // test below, which is retryable.
    EXPECT_FALSE(got.error().obj.retryable);
  }
}

TEST(BenchAddress, LocalLinkNamesEndInDotLocal) {
  using commands::bench::address::is_local_name;
  // Case is ignored and any number of trailing dots is allowed, but something must stand before
  // ".local": the bare suffix is not a name.
  for (const char* yes : {"a.local", "Box.LOCAL", "box.local.", "box.local.."}) EXPECT_TRUE(is_local_name(yes)) << yes;
  for (const char* no : {"local", ".local", ".local.", "box.locale", "box.lan", "box"}) {
    EXPECT_FALSE(is_local_name(no)) << no;
  }
}

// A browser that hands out fixed beacons and then stops.
struct Beacons final : discovery::DiscoveryBrowser {
  std::vector<discovery::Beacon> beacons;
  // Points at a counter in World, because the browser itself is handed over to the code under test
  // and can't be asked afterwards.
  int* browsed;
  Beacons(std::vector<discovery::Beacon> b, int* n) : beacons(std::move(b)), browsed(n) {}
  base::Result<discovery::BeaconReceiver> browse(discovery::Pinned) override {
    ++*browsed;
    auto tx = discovery::BeaconChannel::make(discovery::kBeaconRoom);
    // Subscribed before anything is sent, so that the receiver is already there for the first
    // beacon.
    auto rx = tx.subscribe();
    for (auto& b : beacons) tx.send(b);
    return rx;
  }
};

// All beacons carry the same node id, so a test that picks one of them must do so by name. An
// empty ip gives a beacon that has no address.
discovery::Beacon beacon(const char* name, const char* ip, std::uint16_t port) {
  discovery::Beacon b{fleet::NodeId::parse(std::string(64, '1')).value(), fleet::DisplayName(name)};
  if (*ip) b.addresses.push_back(boost::asio::ip::make_address(ip));
  b.port = port;
  return b;
}

// A scripted network that also records how it was used. The resolvers it hands out hold a pointer
// to it, so it must outlive them and stay where it is.
struct World {
  std::vector<std::string> asked;  // what the system resolver was asked
  std::vector<Endpoint> answer;    // what it says
  std::vector<discovery::Beacon> link;
  int started = 0, browsed = 0;

  Resolvers resolvers() {
    Resolvers r;
    r.system = [this](const std::string& target, std::uint16_t) -> base::Result<std::vector<Endpoint>> {
      asked.push_back(target);
      // An empty answer stands for a failed lookup, so a World left as it is makes every name fail
      // in the system resolver.
      if (answer.empty()) return base::fail(base::Error("no such host"));
      return answer;
    };
    r.local_link = [this](const runtime::Executor&) -> base::Result<std::unique_ptr<discovery::DiscoveryBrowser>> {
      // Counts the creation of a browser, while browsed counts calls to browse. A zero here is the
      // stronger claim: the local link was not touched at all.
      ++started;
      return std::unique_ptr<discovery::DiscoveryBrowser>(std::make_unique<Beacons>(link, &browsed));
    };
    r.browse_budget = 2s;
    return r;
  }
};

TEST(BenchAddress, ResolvesThroughTheSystemFirstAndTheLocalLinkOnlyForLocalNames) {
  const Endpoint lan(boost::asio::ip::make_address("10.0.0.7"), 9000);
  {
    // A .local name the resolver answers is used as resolved, without a browse.
    World w;
    w.answer = {lan};
    auto got = commands::bench::address::resolve(parse_node("box.local:9000").value(), w.resolvers());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::vector<Endpoint>{lan});
    EXPECT_EQ(w.asked, std::vector<std::string>{"box.local:9000"});
    EXPECT_EQ(w.browsed, 0);
  }
  {
    // Found by its agent's name in any case, at the port it advertises, not the one typed;
    // a beacon with no address and one of another name are passed over.
    World w;
    // The typed name "Box.Local." matches the agent "BOX" once the dot and ".local" are dropped
    // and case is ignored. The first beacon has the right name too, but no address to use. The
    // typed 9000 gives way to the announced 34999.
    w.link = {beacon("box", "", 1), beacon("other", "10.0.0.8", 2), beacon("BOX", "10.0.0.9", 34999)};
    auto got = commands::bench::address::resolve(parse_node("Box.Local.:9000").value(), w.resolvers());
    ASSERT_TRUE(got.ok()) << got.error().obj.message;
    EXPECT_EQ(*got, std::vector<Endpoint>{Endpoint(boost::asio::ip::make_address("10.0.0.9"), 34999)});
  }
  {
    World w;
    // An agent is announcing, but under another name, so the message must say that no agent by
    // that name is on the link.
    w.link = {beacon("other", "10.0.0.8", 2)};
    auto got = commands::bench::address::resolve(parse_node("box.local").value(), w.resolvers());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.message,
              "box.local does not resolve (no DNS answer, and no corvanectl agent by that name on this link)");
    EXPECT_EQ(got.error().obj.code, "unreachable");
    EXPECT_EQ(got.error().exit, BenchExit::Unreachable);
    EXPECT_TRUE(got.error().obj.retryable);
    EXPECT_EQ(got.error().obj.node, "box.local");
  }
  {
    // Not a local name: no responder, no browse, no hint; an IPv6 host is bracketed.
    World w;
    auto got = commands::bench::address::resolve(parse_node("[fd00::1]:7").value(), w.resolvers());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.message, "[fd00::1]:7 does not resolve");
    // parse_node took the brackets off the host; they have to be back in the text for the
    // resolver, or the port would read as part of the address.
    EXPECT_EQ(w.asked, std::vector<std::string>{"[fd00::1]:7"});
    EXPECT_EQ(w.started, 0);
  }
}

// `peer add` and `agent install --join` find a ".local" machine as a bench node is found:
// the resolver first, then the agents announcing on the link, at the port they announce.
TEST(TypedPeerAddress, ALocalNameTheResolverCannotAnswerIsFoundOnTheLink) {
  using commands::bench::address::resolve_typed;
  struct Asked {
    std::vector<std::string> texts;
    bool answers = false;
    commands::bench::address::SystemLookup lookup() {
      return [this](std::string_view typed, std::uint16_t port) -> base::Result<std::vector<discovery::SocketAddress>> {
        texts.emplace_back(typed);
        if (!answers) return base::fail(base::Error("Temporary failure in name resolution").context("resolving beta.local"));
        return std::vector<discovery::SocketAddress>{{"10.0.0.2", port, false}};
      };
    }
  };
  {
    World w;
    Asked sys;
    w.link = {beacon("other", "10.0.0.8", 2), beacon("Beta", "10.0.0.9", 34334)};
    auto got = resolve_typed("beta.local", 34334, w.resolvers(), sys.lookup());
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    EXPECT_EQ(*got, (std::vector<discovery::SocketAddress>{{"10.0.0.9", 34334, false}}));
    // The resolver is asked once, with the text as typed: no port is added to it, unlike the
    // "box.local:9000" that resolve sends.
    EXPECT_EQ(sys.texts, std::vector<std::string>{"beta.local"});
    EXPECT_EQ(w.started, 1);
  }
  {
    // The resolver's answer stands when it has one, and when the link has nobody by that name.
    World w;
    Asked sys;
    sys.answers = true;
    w.link = {beacon("beta", "10.0.0.9", 34334)};
    auto got = resolve_typed("beta.local:9000", 34334, w.resolvers(), sys.lookup());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->front().ip, "10.0.0.2");
    EXPECT_EQ(w.browsed, 0);
    World nobody;
    Asked fails;
    // Both sources fail here. The error keeps the resolver's own reason and adds that the link had
    // no such agent, so neither attempt is hidden from the user.
    auto missing = resolve_typed("beta.local", 34334, nobody.resolvers(), fails.lookup());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().alternate(),
              "resolving beta.local: Temporary failure in name resolution; nor does a corvanectl agent by that name "
              "announce itself on this link (mDNS)");
  }
  {
    // Any other name never starts the responder.
    World w;
    Asked sys;
    (void)resolve_typed("beta.lan", 34334, w.resolvers(), sys.lookup());
    EXPECT_EQ(w.started, 0);
  }
}

TEST(BenchAddress, FindsAnAgentOnTheLinkWithARealResponderOnItsOwnRuntime) {
  // Binding to port 0 lets the system pick a free UDP port. The inner block closes the probe
  // before the responders are created, which leaves the port for them to bind.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    port = probe.local_endpoint().port();
  }
  // Both responders use these options. They must share the port and the loopback interface to hear
  // each other.
  discovery::mdns::ResponderOptions on_lo;
  on_lo.port = port;
  on_lo.interfaces = {"lo"};
  on_lo.query_interval_max = std::chrono::milliseconds(400);
  on_lo.tick = std::chrono::milliseconds(50);

  // The announcing agent runs on a runtime of its own, declared first so that it outlives the
  // agent. The browsing side uses whatever executor resolve passes to local_link.
  runtime::Runtime there(1);
  auto agent = discovery::mdns::MdnsDiscovery::create(there.executor(), on_lo);
  ASSERT_TRUE(agent.ok()) << agent.error().alternate();
  ASSERT_TRUE((*agent)->advertise(beacon("spark", "10.0.0.9", 34999)).ok());

  Resolvers r;
  // Always fails, so the address can come only from the link.
  r.system = [](const std::string&, std::uint16_t) -> base::Result<std::vector<Endpoint>> {
    return base::fail(base::Error("no such host"));
  };
  r.local_link = [on_lo](const runtime::Executor& ex) -> base::Result<std::unique_ptr<discovery::DiscoveryBrowser>> {
    auto made = discovery::mdns::MdnsDiscovery::create(ex, on_lo);
    if (!made) return base::fail(std::move(made).error());
    return std::unique_ptr<discovery::DiscoveryBrowser>(std::move(made).value());
  };
  // Much longer than the query interval cap of 400 ms, to leave room for several queries on a slow
  // machine.
  r.browse_budget = 15s;
  auto got = commands::bench::address::resolve(parse_node("Spark.local").value(), r);
  ASSERT_TRUE(got.ok()) << got.error().obj.message;
  // "Spark.local" was typed without a port, which parses as 34334; getting 34999 shows that the
  // announced port was taken.
  EXPECT_EQ(*got, std::vector<Endpoint>{Endpoint(boost::asio::ip::make_address("10.0.0.9"), 34999)});
}

}  // namespace
