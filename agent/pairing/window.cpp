/*
 * Holds at most one invitation code, with its mint time, grant and attempt count, all guarded by
 * one mutex. mint replaces the code, begin_attempt hands out a copy stamped with the generation,
 * and consume accepts only a stamp that is still current.
 */
#include "agent/pairing/window.hpp"

#include <chrono>

#include "agent/pairing/code.hpp"
#include "core/secret.hpp"

namespace joining {

namespace {

bool expired(runtime::Clock::time_point minted_at, runtime::Clock::time_point now) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - minted_at).count();
  return whole >= static_cast<std::int64_t>(JOIN_WINDOW_SECS);
}

}  // namespace

JoinWindow::~JoinWindow() { drop_code(); }

// Callers hold mu_, except the destructor.
void JoinWindow::drop_code() {
  if (code_) secret::wipe(*code_);
  code_.reset();
}

std::string JoinWindow::mint(bool allow_control) {
  pairing::PairingCode fresh = pairing::PairingCode::generate();
  std::lock_guard lock(mu_);
  drop_code();
  code_ = fresh.text();
  minted_at_ = clock_->now();
  allow_control_ = allow_control;
  attempts_ = 0;
  ++generation_;
  return *code_;
}

void JoinWindow::revoke() {
  std::lock_guard lock(mu_);
  drop_code();
}

std::optional<Attempt> JoinWindow::begin_attempt() {
  std::lock_guard lock(mu_);
  if (!code_) return std::nullopt;
  if (expired(minted_at_, clock_->now())) {
    drop_code();
    return std::nullopt;
  }
  // The code stays in place at the limit, so an attempt already running can still consume it.
  if (attempts_ >= JOIN_ATTEMPTS) return std::nullopt;
  ++attempts_;
  return Attempt{*code_, generation_};
}

std::optional<bool> JoinWindow::consume(const Attempt& attempt) {
  std::lock_guard lock(mu_);
  // After a second mint, an attempt stamped 1 meets generation 2 and gets nothing.
  if (!code_ || attempt.generation != generation_) return std::nullopt;
  drop_code();
  return allow_control_;
}

bool JoinWindow::is_open() const {
  std::lock_guard lock(mu_);
  return code_ && !expired(minted_at_, clock_->now()) && attempts_ < JOIN_ATTEMPTS;
}

}  // namespace joining
