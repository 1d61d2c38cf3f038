#pragma once
// This node's vitals, sampled in one place and handed to everyone who shows them. Taking a
// sample starts `nvidia-smi` and `docker`, which take tens of milliseconds when well and up
// to their limits when not, so no listing, introduction or event waits on one: the sampler
// takes them on the blocking pool, at most once a period and only while something wants
// them, and every consumer reads the latest sample.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/fleet/vitals.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/watch.hpp"
#include "protocol/fleet/node.hpp"

namespace fleet::vitals {

inline constexpr std::chrono::seconds kSampleEvery{1};
// Interest lasts this long after the last ask: a page that listed, a peer being introduced.
inline constexpr std::chrono::seconds kWantedFor{10};
// Each probe of a sample has its own limit; together they stay within this.
inline constexpr std::chrono::seconds kSampleLimit{35};

using Latest = runtime::Watch<std::optional<node::NodeVitals>>;

class Sampler {
 public:
  Sampler(std::shared_ptr<VitalsSource> source, runtime::SharedClock clock);

  // Asks for samples for the next `kWantedFor`; wakes an idle sampler. From any thread.
  void want();
  // The latest sample; nothing before the first.
  std::optional<node::NodeVitals> latest() const { return latest_.get(); }
  Latest::Receiver subscribe() const { return latest_.subscribe(); }
  // Takes one sample here and publishes it. Blocking: for a pool thread, or a test.
  node::NodeVitals sample();

  // Never completes. Samples at once (the agent's first sample), then once a period while
  // wanted, and sleeps without waking while nothing wants a sample.
  runtime::Task<> run(runtime::BlockingPool& pool);

 private:
  bool wanted() const;

  const std::shared_ptr<VitalsSource> source_;
  const runtime::SharedClock clock_;
  Latest::Sender latest_ = Latest::make(std::nullopt);
  mutable std::mutex mu_;
  std::optional<runtime::Clock::time_point> wanted_at_;
  std::shared_ptr<runtime::Signal> wake_;
};

}  // namespace fleet::vitals
