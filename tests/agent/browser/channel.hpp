#pragma once
// Test support for the browser channel: the real server on a loopback port of the kernel's
// choosing, served by a real runtime, over a small recipe set of its own; Python's
// websockets and raw sockets as its clients.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/browser/server.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"

namespace browsertest {

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The recipes every channel test serves: two built-ins that run here, one that needs two
// nodes, one of another runtime, one broken, and a remote registry whose one entry is no
// recipe id.
registry::RegistrySet test_registries();

class Channel {
 public:
  struct Options {
    bool dev_origins = false;
    std::optional<std::string> can_launch_reason;
    // Launch control and telemetry over the channel's own blocking pool; none answers their
    // requests `not_ready`.
    std::function<std::shared_ptr<const session::ops::LaunchDeps>(runtime::BlockingPool&)> launch;
    // Requests for other machines; none answers them `not_routable`.
    std::shared_ptr<session::remote::ControlRelay> relay;
  };
  Channel() : Channel(Options{}) {}
  explicit Channel(Options options);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::uint16_t port() const { return port_; }
  const server::ServerState& state() const { return *state_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  runtime::Runtime rt_{2};
  std::shared_ptr<server::ServerState> state_;
  std::uint16_t port_ = 0;
  std::shared_ptr<runtime::Signal> stop_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

// Runs the websockets client with `actions` (see its usage) and gives what it printed.
// `prefix` runs it (a network namespace's `ip netns exec`); empty runs it here.
std::string ws_client(const std::string& url, const std::string& origin, const std::vector<std::string>& actions,
                      const std::vector<std::string>& prefix = {});

// Sends `request` from `from` and reads the whole answer.
std::string http_exchange(std::uint16_t port, const std::string& request, const char* from = "127.0.0.1");

// The status line and the body of an answer, joined by " | ".
std::string status_and_body(const std::string& answer);

// The descriptors this process holds open.
std::size_t open_fds();

// Expects, within five seconds, no more descriptors open than `before` and no session left
// holding an event receiver of `ch`. A descriptor the channel's start-up still held at the
// first count may have gone since: fewer is no leak.
void expect_sessions_released(const Channel& ch, std::size_t before);

}  // namespace browsertest
