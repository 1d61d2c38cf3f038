#pragma once
// The node argument of the `bench` commands: what the user typed, its host and port, and the
// socket addresses it stands for. A name on the local link that the system resolver does not
// know is looked for among the agents that announce themselves there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "agent/discovery/beacon.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/result.hpp"
#include "core/discovery.hpp"
#include "cli/commands/bench/error.hpp"

namespace commands::bench::address {

using Endpoint = boost::asio::ip::tcp::endpoint;

inline constexpr std::uint16_t kDefaultPort = 34334;

struct NodeAddr {
  std::string text;  // as typed, untrimmed: every message about the node shows it
  std::string host;  // without brackets
  std::uint16_t port = kDefaultPort;
  friend bool operator==(const NodeAddr&, const NodeAddr&) = default;
};

// The typed node: "box", "box:9000", "[fe80::1]:9000", "fe80::1". Refusals are "bad_args".
base::Result<NodeAddr, BenchError> parse_node(std::string_view text);

// With its trailing dots removed, at least 7 bytes that end in ".local" in any ASCII case.
bool is_local_name(std::string_view host);

// One endpoint per IP address, all with `port`.
std::vector<Endpoint> socket_addrs(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port);

// What resolution reaches out to; tests replace both.
struct Resolvers {
  // The system resolver for a "host:port" text; an error counts as no answer.
  std::function<base::Result<std::vector<Endpoint>>(const std::string& target, std::uint16_t port)> system;
  // A multicast DNS browser started on `ex` (the resolution's own one-thread runtime, which
  // outlives it), or an error (then the link is not asked).
  std::function<base::Result<std::unique_ptr<discovery::DiscoveryBrowser>>(const runtime::Executor& ex)> local_link;
  std::chrono::steady_clock::duration browse_budget = std::chrono::seconds(3);

  // The system resolver and the multicast DNS responder.
  static Resolvers standard();
};

// The addresses to dial, in order; never empty. Nothing found: "unreachable", retryable.
base::Result<std::vector<Endpoint>, BenchError> resolve(const NodeAddr& node,
                                                        const Resolvers& via = Resolvers::standard());

// The link's browser started on a one-thread runtime made in `rt` (declared by the caller
// before the browser, so that it outlives it); nothing when it cannot start.
std::unique_ptr<discovery::DiscoveryBrowser> start_link(const Resolvers& via, std::optional<runtime::Runtime>& rt);

// The addresses and announced port of the agent on `link` (started on `rt`) whose name is
// `host` without its ".local" (in any ASCII case), waiting at most `budget`; nothing when none
// announced itself.
std::optional<std::vector<Endpoint>> look_on_link(std::string_view host, discovery::DiscoveryBrowser& link,
                                                  runtime::Runtime& rt, std::chrono::steady_clock::duration budget);

// A machine a person typed for pairing (`peer add`, `agent install --join`): the system
// resolver's answer as `discovery::resolve_manual` gives it, and for a ".local" name it
// leaves unanswered (an error or no address), the agents announcing on the link, found as
// `resolve` finds a bench node. When the link has no such agent either, the resolver's own
// answer stands, its error saying that the link was asked too. `system` stands for the
// resolver in tests.
using SystemLookup =
    std::function<base::Result<std::vector<discovery::SocketAddress>>(std::string_view, std::uint16_t)>;
base::Result<std::vector<discovery::SocketAddress>> resolve_typed(std::string_view typed,
                                                                  std::uint16_t default_port,
                                                                  const Resolvers& via = Resolvers::standard(),
                                                                  const SystemLookup& system = {});

}  // namespace commands::bench::address
