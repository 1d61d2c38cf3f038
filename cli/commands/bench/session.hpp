#pragma once
// A bench session: this machine's identity, pins and introduction, and the one-thread
// runtime every exchange of one command runs on. An exchange tries the node's addresses in
// order while they count as unreachable; a follow re-attaches after a lost link, within a
// window that starts again at every event received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/bench/link.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/result.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/context.hpp"
#include "core/io/context.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace commands::bench::session {

using address::Endpoint;

// One exchange's result: who answered, where, and what.
struct Answer {
  Endpoint address;
  fleet::NodeId node;
  msg::bench::BenchRep rep;
};

struct BenchSession {
  std::unique_ptr<runtime::Runtime> runtime;  // one thread: each exchange runs to its end on it
  ::peer::link::SelfIntro intro;
  identity::PinStore pins;
  std::shared_ptr<const identity::Identity> identity;
  // The host's clock, sleep and standard error, for the re-attach notices and waits.
  io::context::HostContext* host = nullptr;
  // The network's clock and limits; tests make them short.
  runtime::SharedClock clock;
  ::peer::bench::Limits limits;

  // The state directory (made usable), this machine's key (made on first use), the pin
  // file's path, a runtime and the introduction of a client that launches nothing.
  // Failures are "io", exit 1.
  static base::Result<BenchSession, BenchError> open(const commands::Context& c);

  // The first address that answers; a refusal is returned as its error, and any failure
  // other than an unreachable address ends the exchange there.
  base::Result<Answer, BenchError> request(std::string_view node, const std::vector<Endpoint>& addrs,
                                           const msg::bench::BenchReq& req);

  // The job's events from `from_seq` at one address.
  base::Result<::peer::bench::AttachStream, BenchError> attach(std::string_view node, const Endpoint& addr,
                                                             const msg::bench::JobId& job, std::uint64_t from_seq);

  // Runs one task of the bench link on the session's runtime.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime->block_on(std::move(task));
  }
};

// The re-attach state of one follow: when the current run of failures began, and how many
// re-attachments it has made.
struct Reconnect {
  std::optional<std::chrono::system_clock::time_point> streak_start;
  std::uint32_t attempts = 0;

  // Nothing: the notice was printed and the wait slept, try again. Otherwise the error to
  // end with (unchanged when not retryable; "gave up" once the window has passed).
  base::Result<void, BenchError> after_failure(BenchError failure, std::uint64_t window_s,
                                               io::context::HostContext& host);
  void clear() { *this = Reconnect{}; }
};

// The delay before re-attachment number `attempts` (from 0): 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds reattach_delay(std::uint32_t attempts);

using EventSink = std::function<void(const msg::bench_event::BenchEvent&)>;

// Follows the job at one address until its outcome, handing every event to `on_event` once
// and in seq order across re-attachments.
base::Result<msg::bench_event::Outcome, BenchError> follow(BenchSession& session, const address::NodeAddr& node,
                                                          const Endpoint& addr, const msg::bench::JobId& job,
                                                          std::uint64_t first_seq, std::uint64_t window_s,
                                                          const EventSink& on_event);

}  // namespace commands::bench::session
