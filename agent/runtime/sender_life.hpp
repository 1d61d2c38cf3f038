#pragma once
// What closes a channel: the senders share one of these, and the last copy to go marks the
// channel's state closed and wakes every receiver so that none waits for nothing.

#include <memory>
#include <mutex>

namespace runtime {

// `State` has a mutex `mu`, a flag `closed` and `wake_all()`.
template <class State>
struct SenderLife {
  std::shared_ptr<State> s;
  ~SenderLife() {
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
    }
    s->wake_all();
  }
};

}  // namespace runtime
