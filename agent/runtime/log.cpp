/*
 * Both printing calls end in one routine that, under a single lock, hands the text to the
 * installed sink or else writes it to standard error.
 */
#include "agent/runtime/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace runtime {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void say_raw(std::string_view text) {
  std::lock_guard lock(mu());
  // Called with the lock held, so a sink must not itself print or call `set_sink`.
  if (sink()) return sink()(text);
  write_all(text);
}

void say(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  say_raw(line);
}

void set_sink(Sink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

}  // namespace runtime
