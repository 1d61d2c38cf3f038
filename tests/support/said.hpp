#pragma once
// Test support: what the agent prints (its log sink), captured for the life of the object.
// Tasks on other threads print too, hence the lock.

#include <mutex>
#include <string>
#include <string_view>

#include "agent/runtime/log.hpp"

namespace testsupport {

class Said {
 public:
  Said() {
    runtime::set_sink([this](std::string_view t) {
      std::lock_guard lock(mu_);
      text_ += t;
    });
  }
  ~Said() { runtime::set_sink(nullptr); }
  Said(const Said&) = delete;
  Said& operator=(const Said&) = delete;

  std::string get() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace testsupport
