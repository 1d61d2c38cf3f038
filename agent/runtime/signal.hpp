#pragma once
// A wake-up a task can sleep on and any thread can give: it is remembered when nobody is
// waiting yet, several wake-ups before one wait count as one, and a pending wait is
// cancellable (so it can lose a race against a timer). Channels and the fake clock are
// built on it: the waiter always re-checks its own state after waking.

#include <atomic>
#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "agent/runtime/asio.hpp"

namespace runtime {

namespace detail {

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

}  // namespace detail

class Signal {
 public:
  explicit Signal(Executor ex)
      : ch_(ex, 1),
        closing_(asio::use_service<detail::SignalsClosing>(asio::query(ex, asio::execution::context)).closing) {}
  // From any thread; never blocks. Nothing once the context is being torn down: no task
  // can wake then.
  void notify() {
    if (!closing_->load(std::memory_order_acquire)) ch_.try_send(boost::system::error_code{});
  }
  // Completes after a notify that came before or during the wait.
  Task<> wait() { co_await ch_.async_receive(use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::shared_ptr<const std::atomic<bool>> closing_;
};

}  // namespace runtime
