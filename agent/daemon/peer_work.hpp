#pragma once
// Starting the agent's peer work: the peer listener and the fleet dialler, as detached tasks
// of the current runtime, over one shared record of everything peer service reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/peer/dialler.hpp"
#include "agent/peer/listener.hpp"
#include "agent/daemon/objects.hpp"
#include "agent/peer/shared.hpp"
#include "agent/pairing/window.hpp"
#include "core/io/process.hpp"

namespace agent::daemon {

struct PeerWork {
  identity::PinStore pins;
  std::optional<std::string> bench_disabled;
  // The bench host peers drive, with the machine its node description probes.
  std::shared_ptr<::bench::host::BenchHost> bench;
  io::context::HostContext* bench_machine = nullptr;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const identity::Identity> identity;
  server::EventSender events;
  std::shared_ptr<joining::JoinWindow> join_window;
  // Where the listener tells the port it has bound.
  runtime::Watch<std::uint16_t>::Sender accepting = runtime::Watch<std::uint16_t>::make(0);
  std::shared_ptr<const LaunchSurface> surface;
  std::uint16_t peer_port = 0;
  // Starts the launcher and telemetry peers drive; none answers their control `not_ready`.
  io::process::SharedProcessRunner runner;
  runtime::BlockingPool* pool = nullptr;
  JoinService join = no_join_service();
  // Where relays and the dialler remember how each peer is reached; shared with the
  // browser's control relay.
  std::shared_ptr<ReachedPeers> reached = std::make_shared<ReachedPeers>();
  // When the dialler tries each failed peer again; a peer that calls this node starts over.
  std::shared_ptr<DialBackoff> backoff = std::make_shared<DialBackoff>(kFirstPause, kLongestPause);
  // Where the dialler runs: a context of its own, so that a pass of peers that refuse at once
  // wakes no worker for each; the listener's when absent.
  std::optional<runtime::Executor> dial_on;
};

// The record the listener and every served connection share.
std::shared_ptr<const PeerShared> peer_shared(const PeerWork& work);

// Starts the listener and the dialler and returns at once; must run inside the runtime.
void spawn_peer_work(const runtime::Executor& ex, PeerWork work);

}  // namespace agent::daemon
