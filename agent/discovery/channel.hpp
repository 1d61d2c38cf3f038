#pragma once
// An unbounded channel between threads: the receiver blocks (with or without a deadline)
// until a value arrives or every sender is gone; a sender learns that the receiver is gone
// when it next sends. Enough for discovery's hand-offs until the agent's runtime kit
// replaces it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace discovery {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 1;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->ready.notify_all();
  }
  // False when the receiver is gone; the value is dropped then.
  bool send(T value) {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_one();
    return true;
  }
  bool receiver_alive() const {
    std::lock_guard lock(s_->mu);
    return s_->receiver;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver = false;
    s_->queue.clear();
  }
  // The next value; nothing once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }
  // Whether every sender is gone and nothing is left to receive.
  bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.empty() && s_->senders == 0;
  }
  // As `recv`, but nothing also when `timeout` passes first.
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(s_->mu);
    s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }

 private:
  std::optional<T> pop() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace discovery
