/*
 * Builds the start-up texts and parses the address list, as plain functions that keep no state and
 * print nothing; the caller decides where the text goes.
 */
#include "agent/daemon/banner.hpp"

#include <fmt/format.h>

namespace agent::daemon {

std::string_view link_label(fleet::LinkClass c) {
  using L = fleet::LinkClass;
  switch (c) {
    case L::Roce: return "RoCE";
    case L::InfiniBand: return "InfiniBand";
    case L::Ethernet: return "Ethernet";
    case L::Wireless: return "Wi-Fi";
    case L::Virtual: return "virtual";
    case L::Loopback: return "loopback";
    case L::Unverified: return "link unverified";
  }
  // Reached only by a value outside the named enumerators, which then reads as unverified.
  return "link unverified";
}

std::string telemetry_line(const telemetry::DeviceCaps& caps) {
  return fmt::format("telemetry: gpu={} clock={} memory={}", caps.utilization, caps.sm_clock,
                     caps.meminfo ? "unified" : "none");
}

std::string mode_line(bool client, const std::optional<std::string>& reason) {
  // Client mode is tested first, so a Docker reason passed along with it is not shown.
  if (client) return "mode: control only \u2014 this agent will not run a model";
  if (!reason) return "docker: ok";
  return fmt::format("docker: unavailable \u2014 {}\n  this agent can list and inspect recipes but not launch them", *reason);
}

std::string token_block(const std::optional<std::string>& token, bool terminal) {
  // Tested before the terminal check, so this notice appears even when output is redirected.
  if (!token)
    return "\nbrowser channel disabled (--no-browser); no pairing token was created.\n"
           "This node is reachable by its paired peers over the peer channel.\n\n";
  // Keeps the token itself out of redirected output such as a log file.
  if (!terminal) return "";
  return fmt::format("\npairing token (paste into the website once):\n  {}\n\n", *token);
}

std::string trust_note(bool client) {
  if (client)
    return "This agent does not talk to Docker and cannot start a container.\n"
           "It can discover machines, pair with them, and watch what they are doing.";
  return "This agent talks to Docker. On Linux, membership of the `docker` group is\n"
         "root-equivalent, so anything that can drive this agent can do what you can.";
}

std::vector<boost::asio::ip::address> parse_addresses(const std::vector<fleet::NodeAddress>& addresses) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(a.addr, ec);
    if (!ec) out.push_back(ip);
  }
  return out;
}

}  // namespace agent::daemon
