#pragma once
// A broadcast channel with room for a fixed number of messages. Every receiver sees every
// message sent after it subscribed, unless it falls more than the capacity behind: then it
// skips the oldest ones it missed and is told how many. A send never waits for a receiver.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/sender_life.hpp"
#include "agent/runtime/signal.hpp"

namespace runtime {

template <class T>
struct Received {
  std::optional<T> value;     // nothing once every sender is gone and all was read
  std::uint64_t skipped = 0;  // messages lost just before this one
};

template <class T>
class Broadcast {
  struct Cursor {
    std::uint64_t next = 0;
    std::shared_ptr<Signal> wake;
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    const std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t end = 0;  // sequence number of the next message
    bool closed = false;
    std::vector<std::weak_ptr<Cursor>> cursors;
    // Tasks waiting for a first receiver. Each owns its signal, so that none outlives the
    // context it was made on, which this state may well do.
    std::vector<std::weak_ptr<Signal>> joined;

    std::uint64_t first() const { return end - ring.size(); }
    void wake_all() {
      std::vector<std::shared_ptr<Signal>> wakes;
      {
        std::lock_guard lock(mu);
        for (auto& c : cursors)
          if (auto live = c.lock(); live && live->wake) wakes.push_back(live->wake);
      }
      for (auto& w : wakes) w->notify();
    }
  };
  using SenderLife = runtime::SenderLife<State>;

 public:
  class Receiver {
   public:
    Receiver(std::shared_ptr<State> s, std::shared_ptr<Cursor> c) : s_(std::move(s)), c_(std::move(c)) {}
    // The next message, or how many were lost before it; nothing once closed and drained.
    Task<Received<T>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<Signal> w;
        {
          std::lock_guard lock(s_->mu);
          if (auto got = take_locked()) co_return std::move(*got);
          if (s_->closed) co_return Received<T>{};
          if (!c_->wake) c_->wake = std::make_shared<Signal>(ex);
          w = c_->wake;
        }
        co_await w->wait();
      }
    }
    // What `recv` would give now, without waiting; nothing when no message is ready.
    std::optional<Received<T>> try_recv() {
      std::lock_guard lock(s_->mu);
      return take_locked();
    }
    // As `try_recv`, but once the channel is closed and drained it gives an empty
    // `Received` (as `recv` would) rather than nothing.
    std::optional<Received<T>> poll() {
      std::lock_guard lock(s_->mu);
      if (auto got = take_locked()) return got;
      if (s_->closed) return Received<T>{};
      return std::nullopt;
    }
    // Makes `wake` the signal a send or the close notifies, so that a task can sleep on one
    // signal for this receiver and other sources together, and `poll` each after waking.
    void wake_with(std::shared_ptr<Signal> wake) {
      std::lock_guard lock(s_->mu);
      c_->wake = std::move(wake);
    }

   private:
    std::optional<Received<T>> take_locked() {
      std::uint64_t skipped = 0;
      if (c_->next < s_->first()) {
        skipped = s_->first() - c_->next;
        c_->next = s_->first();
      }
      if (c_->next == s_->end) return std::nullopt;
      Received<T> r{s_->ring[c_->next - s_->first()], skipped};
      ++c_->next;
      return r;
    }
    std::shared_ptr<State> s_;
    std::shared_ptr<Cursor> c_;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<SenderLife> life) : life_(std::move(life)) {}
    // False when nobody is subscribed; the message is then dropped.
    bool send(T value) {
      State& s = *life_->s;
      std::vector<std::shared_ptr<Signal>> wakes;
      {
        std::lock_guard lock(s.mu);
        std::erase_if(s.cursors, [](const auto& c) { return c.expired(); });
        if (s.cursors.empty()) return false;
        s.ring.push_back(std::move(value));
        if (s.ring.size() > s.capacity) s.ring.pop_front();
        ++s.end;
        for (auto& c : s.cursors)
          if (auto live = c.lock(); live && live->wake) wakes.push_back(live->wake);
      }
      for (auto& w : wakes) w->notify();
      return true;
    }
    // A receiver of every message sent from now on.
    Receiver subscribe() const {
      State& s = *life_->s;
      auto cursor = std::make_shared<Cursor>();
      std::vector<std::shared_ptr<Signal>> joined;
      {
        std::lock_guard lock(s.mu);
        cursor->next = s.end;
        s.cursors.push_back(cursor);
        for (auto& j : s.joined)
          if (auto live = j.lock()) joined.push_back(std::move(live));
      }
      for (auto& j : joined) j->notify();
      return Receiver(life_->s, std::move(cursor));
    }
    // Completes once somebody is subscribed, at once if somebody is: a producer whose work
    // is wasted on an empty channel sleeps here instead of waking to find nobody there.
    Task<> subscribed() const {
      if (receivers() > 0) co_return;
      State& s = *life_->s;
      auto wake = std::make_shared<Signal>(co_await asio::this_coro::executor);
      {
        std::lock_guard lock(s.mu);
        std::erase_if(s.joined, [](const auto& j) { return j.expired(); });
        s.joined.push_back(wake);
      }
      // A subscribe before the signal was listed is seen here.
      while (receivers() == 0) co_await wake->wait();
    }
    std::size_t receivers() const {
      State& s = *life_->s;
      std::lock_guard lock(s.mu);
      std::erase_if(s.cursors, [](const auto& c) { return c.expired(); });
      return s.cursors.size();
    }

   private:
    std::shared_ptr<SenderLife> life_;
  };

  // A sender; receivers come from `Sender::subscribe`.
  static Sender make(std::size_t capacity) {
    auto life = std::make_shared<SenderLife>();
    life->s = std::make_shared<State>(capacity);
    return Sender(std::move(life));
  }
};

}  // namespace runtime
