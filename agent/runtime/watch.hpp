#pragma once
// A watched value: one current value that any thread may replace, and receivers that wait
// until it changes from the version they last saw (intermediate values may be skipped).

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/sender_life.hpp"
#include "agent/runtime/signal.hpp"

namespace runtime {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Signal>> wakes;
    void wake_all() {
      std::vector<std::shared_ptr<Signal>> live;
      {
        std::lock_guard lock(mu);
        std::erase_if(wakes, [](const auto& w) { return w.expired(); });
        for (auto& w : wakes) live.push_back(w.lock());
      }
      for (auto& w : live)
        if (w) w->notify();
    }
  };
  using SenderLife = runtime::SenderLife<State>;

 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mu);
      seen_ = s_->version;
    }
    T get() const {
      std::lock_guard lock(s_->mu);
      return s_->value;
    }
    // Waits for a version newer than the last one seen and marks it seen; false once the
    // sender is gone with nothing new.
    Task<bool> changed() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lock(s_->mu);
          if (s_->version != seen_) {
            seen_ = s_->version;
            co_return true;
          }
          if (s_->closed) co_return false;
          if (!wake_) {
            wake_ = std::make_shared<Signal>(ex);
            s_->wakes.push_back(wake_);
          }
        }
        co_await wake_->wait();
      }
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<Signal> wake_;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<SenderLife> life) : life_(std::move(life)) {}
    void send(T value) {
      {
        std::lock_guard lock(life_->s->mu);
        life_->s->value = std::move(value);
        ++life_->s->version;
      }
      life_->s->wake_all();
    }
    T get() const {
      std::lock_guard lock(life_->s->mu);
      return life_->s->value;
    }
    Receiver subscribe() const { return Receiver(life_->s); }

   private:
    std::shared_ptr<SenderLife> life_;
  };

  static Sender make(T initial) {
    auto life = std::make_shared<SenderLife>();
    life->s = std::make_shared<State>(std::move(initial));
    return Sender(std::move(life));
  }
};

}  // namespace runtime
