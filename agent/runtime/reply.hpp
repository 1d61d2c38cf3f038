#pragma once
// A blocking job's answer to the task awaiting it. The pool keeps every reply somebody awaits
// in a list, so that a runtime stopping early can cut them: the job's answer then goes
// nowhere and touches nothing of the stopped runtime, while the context (and with it the
// awaiting frame) is destroyed without waiting for the job.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/signal.hpp"

namespace runtime::reply {

// What the runtime reaches of a reply: the wake-up, which belongs to its context.
struct Tie {
  std::mutex mu;
  bool done = false;
  bool cut = false;
  std::shared_ptr<Signal> wake;
};

// Cuts `t` from its awaiting task. The wake-up is only given under the tie's lock, so once
// this returns no job is still inside the context through `t`.
inline void cut(Tie& t) {
  std::shared_ptr<Signal> w;
  std::lock_guard lock(t.mu);
  t.cut = true;
  w = std::move(t.wake);
  // `w` is released after the lock: the awaiting frame usually holds the last copy.
}

template <class T>
struct Reply : Tie {
  std::optional<T> value;

  // Only the first call counts; nothing, once cut.
  void give(std::optional<T> v) {
    std::lock_guard lock(mu);
    if (done || cut) return;
    value = std::move(v);
    done = true;
    // Posting a wake-up never runs the waiter here, so the lock can be held over it.
    if (wake) wake->notify();
  }

  // The answer, or nothing when the job went away without one.
  Task<std::optional<T>> take() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> w;
      {
        std::lock_guard lock(mu);
        if (done) co_return std::move(value);
        if (!wake) wake = std::make_shared<Signal>(ex);
        w = wake;
      }
      co_await w->wait();
    }
  }
};

// The job's end: dropped without an answer, it gives nothing so the task never waits for one.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Reply<T>> r) : r_(std::move(r)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { r_->give(std::nullopt); }
  void send(T value) { r_->give(std::move(value)); }
  // Whether a task still awaits the answer: false once it gave up (a deadline passed, it was
  // dropped) or the runtime cut it.
  bool wanted() const {
    std::lock_guard lock(r_->mu);
    return !r_->cut;
  }

 private:
  std::shared_ptr<Reply<T>> r_;
};

}  // namespace runtime::reply
