#include "agent/runtime/signal.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace runtime {

namespace {

// Marks a context whose services are being shut down. Tearing a context down abandons the
// waits parked on its channels but leaves each channel believing a receiver waits, so a send
// then (from a task's frame being destroyed, say) would reach for a receiver that is gone.
// Made after the channels' own service, it is shut down before it.
class SignalsClosing final : public asio::execution_context::service {
 public:
  using key_type = SignalsClosing;
  static inline asio::execution_context::id id;
  explicit SignalsClosing(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Shared: frames still being freed once the services themselves are gone may notify.
  const std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override { closing->store(true, std::memory_order_release); }
};

}  // namespace

struct Signal::Channel {
  explicit Channel(const Executor& ex)
      : ch(ex, 1), closing(asio::use_service<SignalsClosing>(asio::query(ex, asio::execution::context)).closing) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  std::shared_ptr<const std::atomic<bool>> closing;
};

Signal::Signal(Executor ex) : ch_(std::make_unique<Channel>(ex)) {}

Signal::~Signal() {
  // A signal outliving its context (held by a blocking job that ends after the runtime has
  // stopped, say) must not reach the context's channel service, which is gone: its channel
  // is set aside, still reachable, for the little that is left of the process.
  if (ch_->closing->load(std::memory_order_acquire)) {
    static std::mutex mu;
    static std::vector<std::unique_ptr<Channel>>* kept = new std::vector<std::unique_ptr<Channel>>;
    std::lock_guard lock(mu);
    kept->push_back(std::move(ch_));
  }
}

void Signal::notify() {
  if (!ch_->closing->load(std::memory_order_acquire)) ch_->ch.try_send(boost::system::error_code{});
}

Task<> Signal::wait() { co_await ch_->ch.async_receive(use_awaitable); }

}  // namespace runtime
