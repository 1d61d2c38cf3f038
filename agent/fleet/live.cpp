/*
 * Takes the one lock for each read and write and hands out copies, so no caller holds a reference
 * into shared state.
 */
#include "agent/fleet/live.hpp"

namespace fleet {

bool LiveFacts::set_running(const std::optional<std::string>& now) {
  std::lock_guard lock(mu_);
  if (running_ == now) return false;
  running_ = now;
  return true;
}

std::optional<std::string> LiveFacts::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

LiveFacts::Alerts LiveFacts::alerts() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

}  // namespace fleet
