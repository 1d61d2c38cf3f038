#include "core/ports.hpp"

#include <charconv>
#include <string_view>
#include <utility>

namespace ports {

namespace {

std::optional<std::uint16_t> port_of(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// The value `args[i]` gives option `name`, as `--name VALUE` (stepping `i` past the value) or
// as `--name=VALUE`.
std::optional<std::string_view> value_of(const std::vector<std::string>& args, std::size_t& i, std::string_view name) {
  const std::string_view a = args[i];
  if (a == name && i + 1 < args.size()) return args[++i];
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
  return std::nullopt;
}

// The browser and peer ports an `agent run` command line gives its agent; nothing when it is
// no such command line, or one the agent would not have started with.
std::optional<std::pair<std::uint16_t, std::uint16_t>> agent_ports(const std::vector<std::string>& args) {
  std::size_t at = 1;
  while (at + 1 < args.size() && !(args[at] == "agent" && args[at + 1] == "run")) ++at;
  if (at + 1 >= args.size()) return std::nullopt;
  std::uint16_t browser = kBrowser, peer = kPeer;
  for (std::size_t i = at + 2; i < args.size(); ++i) {
    if (args[i] == "--no-browser") return std::nullopt;  // it serves no browser port at all
    std::uint16_t* into = &browser;
    auto value = value_of(args, i, "--port");
    if (!value) {
      into = &peer;
      value = value_of(args, i, "--peer-port");
    }
    if (!value) continue;
    const auto port = port_of(*value);
    if (!port) return std::nullopt;
    *into = *port;
  }
  return std::pair{browser, peer};
}

}  // namespace

std::optional<std::uint16_t> started_peer_port(const std::vector<std::vector<std::string>>& command_lines,
                                               std::uint16_t browser_port) {
  std::optional<std::uint16_t> found;
  for (const auto& args : command_lines) {
    const auto given = agent_ports(args);
    if (!given || given->first != browser_port) continue;
    if (found && *found != given->second) return std::nullopt;
    found = given->second;
  }
  return found;
}

}  // namespace ports
