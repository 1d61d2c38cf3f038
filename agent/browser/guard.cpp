/*
 * Decides from the peer address and two header values whether a page may open the channel, and
 * words the refusal. `usable` filters the raw header values before `check` compares them, and
 * `to_string` turns its verdict into the reply text. The functions share no state.
 */
#include "agent/browser/guard.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace guard {

std::string to_string(const Refusal& r) {
  struct Text {
    std::string operator()(const Refusal::NoOrigin&) const {
      return "no Origin header; refusing a connection whose origin cannot be established";
    }
    std::string operator()(const Refusal::OriginNotAllowed& o) const {
      return fmt::format("origin `{}` is not allowed to drive this agent", o.origin);
    }
    std::string operator()(const Refusal::NoHost&) const { return "no Host header"; }
    std::string operator()(const Refusal::HostNotLoopback& h) const {
      return fmt::format("host `{}` is not this agent's loopback address (possible DNS rebinding)", h.host);
    }
  };
  // The visitor needs an overload for each alternative; a new kind of refusal without one does not
  // compile.
  return std::visit(Text{}, r.v);
}

std::optional<Refusal> check(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                             std::uint16_t port, bool dev_origins) {
  if (!host) return Refusal{Refusal::NoHost{}};
  bool own = false;
  // With port 7000, `localhost:7000` passes, while `localhost` and `localhost:7001` do not.
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    own = own || *host == fmt::format("{}:{}", name, port);
  // Copied, because the view points into the caller's request.
  if (!own) return Refusal{Refusal::HostNotLoopback{std::string(*host)}};
  if (!origin) return Refusal{Refusal::NoOrigin{}};
  if (*origin == PAGE_ORIGIN) return std::nullopt;
  if (dev_origins && std::ranges::find(DEVELOPMENT_ORIGINS, *origin) != DEVELOPMENT_ORIGINS.end()) return std::nullopt;
  return Refusal{Refusal::OriginNotAllowed{std::string(*origin)}};
}

bool is_loopback(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<std::string_view> usable(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // An empty value passes and counts as present, so an empty Origin is refused as not allowed, not
  // as missing.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

}  // namespace guard
