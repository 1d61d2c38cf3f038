#pragma once
// A wake-up a task can sleep on and any thread can give: it is remembered when nobody is
// waiting yet, several wake-ups before one wait count as one, and a pending wait is
// cancellable (so it can lose a race against a timer). Channels and the fake clock are
// built on it: the waiter always re-checks its own state after waking.

#include <memory>

#include "agent/runtime/asio.hpp"

namespace runtime {

// The channel under it is out of line (signal.cpp): nearly every task's header reaches this
// one, and the channel's templates cost each of those units seconds of compiling.
class Signal {
 public:
  explicit Signal(Executor ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // From any thread; never blocks. Nothing once the context is being torn down: no task
  // can wake then.
  void notify();
  // Completes after a notify that came before or during the wait.
  Task<> wait();

 private:
  struct Channel;
  std::unique_ptr<Channel> ch_;
};

}  // namespace runtime
