#pragma once
// What a real agent's page says of the fleet, read the way the namespace tests read it: the
// `list_nodes` reply, one machine's row in it and that row's `pairing`, and whether a `status`
// relayed to a machine answers.

#include <chrono>
#include <string>

#include "agent_fleet.hpp"

namespace fleettest {

inline std::string list_nodes(const Agent& a) {
  return a.page(greeted(a, {"send:{\"type\":\"list_nodes\",\"id\":1}", "reply"}));
}

// The object of `who`'s row in a `list_nodes` reply, braces and all; "" when it has no row.
inline std::string row_of(const std::string& listing, const Agent& who) {
  const auto id = listing.find("\"id\":\"" + who.hex() + "\"");
  if (id == std::string::npos) return "";
  const auto start = listing.rfind('{', id);
  int depth = 0;
  bool quoted = false;
  for (auto i = start; i < listing.size(); ++i) {
    const char c = listing[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return listing.substr(start, i + 1 - start);
    }
  }
  return "";
}

// The `pairing` of `who`'s row in a `list_nodes` reply; "" when it has no row.
inline std::string pairing_of(const std::string& listing, const Agent& who) {
  const std::string row = row_of(listing, who);
  const auto key = row.find("\"pairing\":\"");
  if (key == std::string::npos) return "";
  const auto from = key + 11;
  return row.substr(from, row.find('"', from) - from);
}

// Whether a row lists `address` among its addresses.
inline bool lists_address(const std::string& row, const std::string& address) {
  return row.find("\"addr\":\"" + address + "\"") != std::string::npos;
}

// Whether a `status` that `on`'s page asks of `who` is answered (relayed over the peer channel).
inline bool status_answers(const Agent& on, const Agent& who) {
  const std::string got =
      on.page(greeted(on, {"send:{\"type\":\"status\",\"id\":2,\"on\":\"" + who.hex() + "\"}", "reply"}));
  return got.find("\"type\":\"status\"") != std::string::npos;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace fleettest
