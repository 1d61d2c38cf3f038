#include "agent/daemon/pins_report.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/runtime/log.hpp"

namespace agent::daemon {

std::string unusable_pins_text(const identity::PinStore& pins, const base::Error& error) {
  return "pins: " + identity::unusable_text(pins, error);
}

std::string usable_again_text(const identity::PinStore& pins) {
  return fmt::format("pins: {} can be used again", pins.path.string());
}

void report_pins(const identity::PinStore& pins) {
  struct Said {
    std::mutex mu;
    // The error last said; nothing while the file can be used.
    std::optional<std::string> error;
  };
  auto said = std::make_shared<Said>();
  // Told on the thread of each read that finds the state changed, in any order when reads
  // race: the state is taken afresh under the lock, so each change is said once. The cache
  // is held weakly: it keeps this watch.
  pins.watch([said, path = pins.path, cache = std::weak_ptr<identity::PinCache>(pins.cache)] {
    auto live = cache.lock();
    if (!live) return;
    const identity::PinStore store{path, live};
    std::lock_guard lock(said->mu);
    auto last = store.snapshot();
    if (!last) return;
    std::optional<std::string> now;
    if (!last->ok()) now = last->error().alternate();
    if (now == said->error) return;
    runtime::say(now ? unusable_pins_text(store, last->error()) : usable_again_text(store));
    said->error = std::move(now);
  });
}

}  // namespace agent::daemon
