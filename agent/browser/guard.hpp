#pragma once
// The first gate of the browser channel: a WebSocket is opened only for a page of the
// control page's origin (or, when switched on, a local development origin) that reached
// this agent's loopback address by name. Checking Host defeats DNS rebinding: a remote
// site whose name resolves to 127.0.0.1 still sends its own name. The token in the
// greeting is the second gate.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace guard {

// The control page's production origin.
inline constexpr std::string_view PAGE_ORIGIN = "https://app.corvanectl.dev";

// Allowed only with `--dev-origins`: the page served by its development and preview servers.
inline constexpr std::array<std::string_view, 4> DEVELOPMENT_ORIGINS = {
    "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:4173", "http://127.0.0.1:4173"};

struct Refusal {
  struct NoOrigin {};
  struct OriginNotAllowed {
    std::string origin;
  };
  struct NoHost {};
  struct HostNotLoopback {
    std::string host;
  };
  std::variant<NoOrigin, OriginNotAllowed, NoHost, HostNotLoopback> v;
};

// The text a refused page is answered with.
std::string to_string(const Refusal& r);

// Host first, then Origin; every comparison exact (no case folding, trimming, default
// ports or trailing slash). Nothing when the connection may proceed.
std::optional<Refusal> check(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                             std::uint16_t port, bool dev_origins);

// The whole 127.0.0.0/8 block, or ::1 exactly (an IPv4-mapped address does not count).
bool is_loopback(const boost::asio::ip::address& peer);

// A header value as the guard may use it: absent when it holds any byte other than visible
// ASCII and tab.
std::optional<std::string_view> usable(std::optional<std::string_view> value);

}  // namespace guard
