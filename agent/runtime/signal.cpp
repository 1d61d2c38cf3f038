#include "agent/runtime/signal.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace runtime {

// What the signals of one context share: whether the context is being torn down, and how
// many threads are inside its channels right now.
struct ContextSignals {
  std::atomic<bool> closing{false};
  std::atomic<int> inside{0};
};

namespace {

// A thread counted in while it touches a channel of the context, from any thread. Sequentially
// consistent, as the teardown below: either the thread sees the context closing and keeps
// out, or the teardown sees it inside and waits for it to leave.
class Inside {
 public:
  explicit Inside(ContextSignals& s) : s_(s) { s_.inside.fetch_add(1); }
  ~Inside() {
    if (s_.inside.fetch_sub(1) == 1 && s_.closing.load()) s_.inside.notify_all();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool open() const { return !s_.closing.load(); }

 private:
  ContextSignals& s_;
};

// Marks a context whose services are being shut down. Tearing a context down abandons the
// waits parked on its channels but leaves each channel believing a receiver waits, so a send
// then (from a task's frame being destroyed, say) would reach for a receiver that is gone.
// A wake-up from a thread outside the context (a blocking job's, a caller's) is still inside
// the channel for a moment after the woken task may have run on, letting go of the receiver's
// executor, which reaches into the context: shutting down waits for every such thread to
// leave, so none touches the context once it is destroyed. Made after the channels' own
// service, it is shut down before it, while the context is whole.
class SignalsClosing final : public asio::execution_context::service {
 public:
  using key_type = SignalsClosing;
  static inline asio::execution_context::id id;
  explicit SignalsClosing(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Shared: frames still being freed once the services themselves are gone may notify.
  const std::shared_ptr<ContextSignals> state = std::make_shared<ContextSignals>();

 private:
  void shutdown() override {
    state->closing.store(true);
    for (int inside; (inside = state->inside.load()) != 0;) state->inside.wait(inside);
  }
};

}  // namespace

struct Signal::Channel {
  explicit Channel(const Executor& ex)
      : ch(ex, 1), shared(asio::use_service<SignalsClosing>(asio::query(ex, asio::execution::context)).state) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  std::shared_ptr<ContextSignals> shared;
};

Signal::Signal(Executor ex) : ch_(std::make_unique<Channel>(ex)) {}

Signal::~Signal() {
  const std::shared_ptr<ContextSignals> shared = ch_->shared;
  const Inside in(*shared);
  if (in.open()) {
    ch_.reset();
    return;
  }
  // A signal outliving its context (held by a blocking job that ends after the runtime has
  // stopped, say) must not reach the context's channel service, which is gone: its channel
  // is set aside, still reachable, for the little that is left of the process.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Channel>>* kept = new std::vector<std::unique_ptr<Channel>>;
  std::lock_guard lock(mu);
  kept->push_back(std::move(ch_));
}

void Signal::notify() {
  const Inside in(*ch_->shared);
  if (in.open()) ch_->ch.try_send(boost::system::error_code{});
}

Task<> Signal::wait() { co_await ch_->ch.async_receive(use_awaitable); }

}  // namespace runtime
