#include "agent/peer/dialler.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "agent/peer/control.hpp"
#include "agent/peer/dial_one.hpp"
#include "agent/runtime/interval.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"

namespace agent::daemon {

namespace {

namespace asio = boost::asio;
using dialling::blocking;
using peer::link::tcp;
using runtime::Clock;
using runtime::Task;

// One pass's dials, shared by the tasks that run them: each takes the next peer until none
// is left, and the last to finish wakes the pass.
struct Pass {
  Pass(const DiallerInputs& inputs, runtime::Executor ex) : in(inputs), finished(std::move(ex)) {}
  const DiallerInputs in;
  std::vector<std::pair<fleet::DialTarget, tcp::endpoint>> due;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  runtime::Signal finished;
};

Task<> dial_some(std::shared_ptr<Pass> pass) {
  struct Done {
    Pass& pass;
    ~Done() {
      if (pass.running.fetch_sub(1) == 1) pass.finished.notify();
    }
  } done{*pass};
  for (std::size_t i; (i = pass->next.fetch_add(1)) < pass->due.size();) {
    auto one = dial_one(pass->in, pass->due[i].first, pass->due[i].second);
    co_await std::move(one);
  }
}

}  // namespace

bool DialBackoff::due(const fleet::DialTarget& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(peer.node);
  if (it == waiting_.end()) return true;
  if (peer.seen_at && peer.seen_at != it->second.seen_at) {
    waiting_.erase(it);  // seen again since it last failed
    return true;
  }
  return now >= it->second.retry_at;
}

void DialBackoff::failed(const fleet::DialTarget& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Waiting& w = waiting_[peer.node];
  if (peer.seen_at != w.seen_at) w.failures = 0;
  w.seen_at = peer.seen_at;
  Clock::duration wait = first_;
  for (unsigned i = 0; i < w.failures && wait < cap_; ++i) wait *= 2;
  w.retry_at = now + std::min(wait, cap_);
  ++w.failures;
}

void DialBackoff::answered(const fleet::NodeId& node) {
  std::lock_guard lock(mu_);
  waiting_.erase(node);
}

std::optional<tcp::endpoint> dial_address(const fleet::DialTarget& entry, std::uint16_t own_port) {
  return peer::control::endpoint_from(entry.address, entry.port.value_or(own_port));
}

Task<> dial_pass(const DiallerInputs& in) {
  auto job = [fleet = in.fleet] { return fleet->dialable_peers(); };
  auto listing = blocking(in, "the dialable peers", std::move(job));
  auto listed = co_await std::move(listing);
  if (!listed.ok() || !listed->ok()) co_return;
  auto entries = std::move(*listed);
  const Clock::time_point now = in.clock->now();
  auto pass = std::make_shared<Pass>(in, co_await asio::this_coro::executor);
  for (auto& entry : *entries) {
    auto addr = dial_address(entry, in.peer_port);
    if (!addr || !in.backoff->due(entry, now)) continue;
    pass->due.emplace_back(std::move(entry), *addr);
  }
  if (pass->due.empty()) co_return;
  const std::size_t workers = std::min(pass->due.size(), std::max<std::size_t>(in.at_once, 1));
  pass->running = workers;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i) runtime::spawn(ex, "peer dial", dial_some(pass));
  co_await pass->finished.wait();
}

Task<> fleet_dialler(DiallerInputs in) {
  runtime::Interval every(*in.clock, in.period);
  for (;;) {
    co_await every.tick();
    auto pass = dial_pass(in);
    co_await std::move(pass);
  }
}

}  // namespace agent::daemon
