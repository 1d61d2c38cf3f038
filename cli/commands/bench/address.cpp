/*
 * Turns the text a person typed for a machine into socket addresses to dial. `parse_node` only
 * splits and checks the text; `resolve` and `resolve_typed` do the lookups, in the same order. For
 * a ".local" name they start a link browser first, then ask the system resolver, and wait on the
 * browser only if the resolver gave no address. The browser runs on a runtime held by the calling
 * function, which must declare the runtime first so that it is destroyed last. The two differ in
 * failure: `resolve` builds its own "unreachable" error, `resolve_typed` passes on the resolver's
 * answer.
 */
#include "cli/commands/bench/address.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/discovery/mdns.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/may_block.hpp"
#include "base/text.hpp"
#include "core/discovery.hpp"

namespace commands::bench::address {

namespace {

namespace ip = boost::asio::ip;

BenchError bad_args(std::string message) {
  return BenchError::create(BenchExit::Usage, "bad_args", std::move(message));
}

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 text, pass through
// as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// "box.local.." gives "box.local" and a text of dots alone gives an empty view. The view points
// into the argument, which must outlive it.
std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The whole text has to be an address: "fe80::1" passes, "[fe80::1]" and "[fe80::1]:9000" do not.
bool is_ipv6(std::string_view s) {
  boost::system::error_code ec;
  ip::make_address_v6(std::string(s), ec);
  return !ec;
}

// Decimal digits after at most one "+", leading zeros allowed, 1 to 65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65535 before the next step and 655359 after
    // it, and a long run of digits cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The first agent the link announces under `wanted` (lower case) with an address; nothing
// once `budget` runs out or discovery stops.
runtime::Task<std::optional<discovery::Beacon>> announced_as(discovery::DiscoveryBrowser& link, std::string wanted,
                                                             std::chrono::steady_clock::duration budget) {
  auto beacons = link.browse({});
  if (!beacons) co_return std::nullopt;
  auto clock = runtime::std_clock();
  // The end is fixed once, so announcements from other agents do not extend the wait. With a
  // budget of 3 s, a beacon ignored after 1 s leaves 2 s for the next receive.
  const auto until = clock->now() + budget;
  for (auto now = clock->now(); now < until; now = clock->now()) {
    auto next = beacons->recv();
    auto got = co_await runtime::with_deadline(*clock, std::move(next), until - now);
    if (!got || !got->value) co_return std::nullopt;  // the budget ran out, or discovery stopped
    // A matching beacon without addresses is passed over rather than ending the search, as a later
    // one may carry them.
    if (ascii_lower(got->value->name.str()) == wanted && !got->value->addresses.empty()) co_return got->value;
  }
  co_return std::nullopt;
}

}  // namespace

base::Result<NodeAddr, BenchError> parse_node(std::string_view text) {
  // Kept untrimmed for the messages and for `NodeAddr::text`; the parsing below works on the
  // trimmed view.
  const std::string typed(text);
  const std::string_view s = base::text::trim(text);
  if (s.empty()) return base::fail(bad_args("empty node address"));

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return base::fail(bad_args(fmt::format("{}: unclosed `[`", typed)));
    // For "[fe80::1]:9000", `close` is 8, so the host is the 7 characters from index 1, "fe80::1",
    // and `rest` is ":9000".
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::fail(bad_args(fmt::format("{}: expected `:port` after `]`", typed)));
      // A colon with nothing after it gives an empty port text, which `port_of` refuses, rather
      // than the default port.
      port_text = rest.substr(1);
    }
  } else if (is_ipv6(s)) {
    // Tried before colons are counted, so a bare address keeps all its colons. "fe80::1:9000" is
    // itself a valid IPv6 address and becomes the host with the default port; only brackets can
    // set a port apart.
    host = s;
  } else {
    const auto colons = std::count(s.begin(), s.end(), ':');
    if (colons > 1) {
      return base::fail(
          bad_args(fmt::format("{}: an IPv6 address with a port must be written `[addr]:port`", typed)));
    }
    const auto colon = s.find(':');
    // At most one colon is left here: "box:9000" splits into "box" and "9000", and without a colon
    // the `npos` length takes the whole text.
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) port_text = s.substr(colon + 1);
  }
  // Catches both "[]" and ":9000".
  if (host.empty()) return base::fail(bad_args(fmt::format("{}: empty host", typed)));

  NodeAddr out{typed, std::string(host), kDefaultPort};
  if (port_text) {
    auto port = port_of(*port_text);
    if (!port) return base::fail(bad_args(fmt::format("{}: port {} is not a port", typed, *port_text)));
    out.port = *port;
  }
  return out;
}

bool is_local_name(std::string_view host) {
  const std::string_view s = without_trailing_dots(host);
  constexpr std::string_view suffix = ".local";
  // The suffix is 6 bytes long, so asking for 7 keeps the subtraction from wrapping and refuses
  // ".local" with no name in front. "Box.LOCAL." passes.
  return s.size() >= 7 && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::vector<Endpoint> socket_addrs(const std::vector<ip::address>& ips, std::uint16_t port) {
  std::vector<Endpoint> out;
  out.reserve(ips.size());
  for (const auto& a : ips) out.emplace_back(a, port);
  return out;
}

Resolvers Resolvers::standard() {
  Resolvers r;
  r.system = [](const std::string& target, std::uint16_t port) -> base::Result<std::vector<Endpoint>> {
    auto found = discovery::resolve_manual(target, port);
    if (!found) return base::fail(std::move(found).error());
    std::vector<Endpoint> out;
    for (const auto& a : *found) {
      boost::system::error_code ec;
      auto addr = ip::make_address(a.ip, ec);
      // An entry whose text is not an IP address is skipped, so a successful lookup can still give
      // an empty list, which `resolve` treats as no answer.
      if (!ec) out.emplace_back(addr, a.port);
    }
    return out;
  };
  r.local_link = [](const runtime::Executor& ex) -> base::Result<std::unique_ptr<discovery::DiscoveryBrowser>> {
    auto started = discovery::mdns::MdnsDiscovery::create(ex);
    if (!started) return base::fail(std::move(started).error());
    return std::unique_ptr<discovery::DiscoveryBrowser>(std::move(started).value());
  };
  return r;
}

// Null covers a missing `local_link`, a runtime that could not start and a browser that could not
// start. In the last case `rt` is already filled, so callers must test the returned pointer, not
// `rt`.
std::unique_ptr<discovery::DiscoveryBrowser> start_link(const Resolvers& via, std::optional<runtime::Runtime>& rt) {
  if (!via.local_link) return nullptr;
  try {
    base::may_block::serving_nobody();
    rt.emplace(1);
    if (auto started = via.local_link(rt->executor()); started) return std::move(started).value();
  } catch (const std::exception&) {
    // No thread for the runtime: the link is not asked.
  }
  return nullptr;
}

std::optional<std::vector<Endpoint>> look_on_link(std::string_view host, discovery::DiscoveryBrowser& link,
                                                  runtime::Runtime& rt, std::chrono::steady_clock::duration budget) {
  std::string_view bare = without_trailing_dots(host);
  if (!is_local_name(bare)) return std::nullopt;
  // `is_local_name` has vouched for at least 7 bytes, so a name remains: "Box.LOCAL." is now "Box"
  // and is searched for as "box".
  bare.remove_suffix(6);  // ".local"
  std::optional<discovery::Beacon> named;
  try {
    named = rt.block_on(announced_as(link, ascii_lower(bare), budget));
  } catch (const std::exception&) {
    // A browse that broke finds nothing.
  }
  if (!named) return std::nullopt;
  // The list is not empty, because `announced_as` accepts only a beacon with addresses. The port
  // is the one the agent announced, not the one typed.
  return socket_addrs(named->addresses, named->port);
}

base::Result<std::vector<discovery::SocketAddress>> resolve_typed(std::string_view typed,
                                                                  std::uint16_t default_port, const Resolvers& via,
                                                                  const SystemLookup& system) {
  auto ask = [&] { return system ? system(typed, default_port) : discovery::resolve_manual(typed, default_port); };
  auto node = parse_node(typed);
  // The parse serves only to spot a ".local" host. Text it refuses still goes to the resolver as
  // typed, and the resolver's answer or error is what the caller sees.
  if (!node || !is_local_name(node->host) || !via.local_link) return ask();
  // Started before the resolver is asked, as for a bench node; the runtime outlives the link.
  std::optional<runtime::Runtime> rt;
  auto link = start_link(via, rt);
  auto answered = ask();
  if ((answered && !answered->empty()) || !link) return answered;
  // `rt` holds a runtime here, since `start_link` returns a browser only after filling it.
  auto found = look_on_link(node->host, *link, *rt, via.browse_budget);
  // Both were asked, and a person looking for the fault needs to know it.
  if (!found && !answered) {
    return base::fail(base::Error::format(
        "{:#}; nor does a corvanectl agent by that name announce itself on this link (mDNS)", answered.error()));
  }
  // Here the resolver succeeded with an empty list, so unlike `resolve` this can return success
  // without an address.
  if (!found) return answered;
  std::vector<discovery::SocketAddress> out;
  for (const auto& e : *found) out.push_back({e.address().to_string(), e.port(), e.address().is_v6()});
  return out;
}

base::Result<std::vector<Endpoint>, BenchError> resolve(const NodeAddr& node, const Resolvers& via) {
  const bool local = is_local_name(node.host);
  // Started before the resolver is asked, so that the responder has joined the link by the
  // time a browse is needed. A responder that cannot start only costs the fall-back. The
  // runtime it runs on is declared first so that it outlives the responder.
  std::optional<runtime::Runtime> rt;
  std::unique_ptr<discovery::DiscoveryBrowser> link = local ? start_link(via, rt) : nullptr;

  // A colon in the host means IPv6, which needs its brackets back: "fe80::1" and 9000 become
  // "[fe80::1]:9000".
  const std::string target = node.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", node.host, node.port)
                                                                        : fmt::format("{}:{}", node.host, node.port);
  if (via.system) {
    auto found = via.system(target, node.port);
    // An error and an empty list are treated alike; the resolver's own error is dropped in favour
    // of the link or the final message.
    if (found && !found->empty()) return std::move(found).value();
  }

  if (link) {
    if (auto found = look_on_link(node.host, *link, *rt, via.browse_budget)) return std::move(*found);
  }

  const char* hint = local ? " (no DNS answer, and no corvanectl agent by that name on this link)" : "";
  return base::fail(BenchError::create(BenchExit::Unreachable, "unreachable",
                                       fmt::format("{} does not resolve{}", node.text, hint))
                        .retryable()
                        .with_node(node.text));
}

}  // namespace commands::bench::address
