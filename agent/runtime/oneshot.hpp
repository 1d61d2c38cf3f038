#pragma once
// A one-shot channel: one value, sent once from any thread, awaited by one task. A sender
// that goes away without sending closes it, so the receiver never waits for nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/signal.hpp"

namespace runtime {

template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool closed = false;
    std::shared_ptr<Signal> wake;
    void finish(std::optional<T> v) {
      std::shared_ptr<Signal> w;
      {
        std::lock_guard lock(mu);
        if (closed) return;
        value = std::move(v);
        closed = true;
        w = wake;
      }
      if (w) w->notify();
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (s_) s_->finish(std::nullopt);
    }
    // Only the first call counts.
    void send(T value) {
      if (s_) s_->finish(std::move(value));
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The value, or nothing when the sender went away without one.
    Task<std::optional<T>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<Signal> w;
        {
          std::lock_guard lock(s_->mu);
          if (s_->closed) co_return std::move(s_->value);
          if (!s_->wake) s_->wake = std::make_shared<Signal>(ex);
          w = s_->wake;
        }
        co_await w->wait();
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace runtime
