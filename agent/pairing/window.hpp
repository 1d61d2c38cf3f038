#pragma once
// The join window of a running agent: at most one code, minted from the web page, good for
// 600 seconds and 3 connections, closed for good by the first join that completes. The peer
// listener admits unpinned machines only while it is open.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/runtime/clock.hpp"

namespace joining {

inline constexpr std::uint64_t JOIN_WINDOW_SECS = 600;
inline constexpr std::uint8_t JOIN_ATTEMPTS = 3;

// One join's hold on the window: the code its ceremony uses, and which minting it came
// from, so that finishing it can only consume that very invitation.
struct Attempt {
  std::string code;
  std::uint64_t generation = 0;
};

class JoinWindow {
 public:
  explicit JoinWindow(runtime::SharedClock clock) : clock_(std::move(clock)) {}
  ~JoinWindow();
  JoinWindow(const JoinWindow&) = delete;
  JoinWindow& operator=(const JoinWindow&) = delete;

  // Opens the window with a fresh code, replacing any code it held, with the grant the
  // joining machine's pin will get. Returns a copy of the code.
  std::string mint(bool allow_control);
  // Closes the window.
  void revoke();
  // One connection's attempt: the code while the window is open (counting the attempt);
  // nothing when closed, spent or expired (an expired code is dropped here).
  std::optional<Attempt> begin_attempt();
  // After a completed ceremony: the controller grant, closing the window, when it still
  // holds the invitation that `attempt` began with; nothing otherwise (revoked, consumed,
  // or replaced by a newer mint, whose grant is not this joiner's). Time and attempts are
  // not looked at: a join that began in time may finish.
  std::optional<bool> consume(const Attempt& attempt);
  // A code is held, under 600 s old, with fewer than 3 attempts begun. Changes nothing.
  bool is_open() const;

 private:
  void drop_code();  // with the lock held

  runtime::SharedClock clock_;
  mutable std::mutex mu_;
  std::optional<std::string> code_;
  runtime::Clock::time_point minted_at_{};
  bool allow_control_ = false;
  std::uint8_t attempts_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace joining
