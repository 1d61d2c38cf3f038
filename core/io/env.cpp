/*
 * Copies the process environment into a map and answers lookups from that copy. `raw` returns the
 * stored bytes, `text` also requires valid UTF-8, and `unset` changes the copy without touching
 * the real environment.
 */
#include "core/io/env.hpp"

#include "base/text.hpp"

extern char** environ;

namespace io::env {

Environment Environment::capture() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The split is at the first equals sign, so `A=b=c` gives the name `A` and the value `b=c`; an
    // entry without one is skipped.
    if (eq == std::string_view::npos) continue;
    // The first of two entries of one name is the one getenv would have answered.
    env.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> Environment::text(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return base::fail(base::Error("environment variable not found"));
  if (!base::text::is_valid_utf8(it->second)) return base::fail(base::Error("environment variable was not valid unicode"));
  return it->second;
}

void Environment::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

}  // namespace io::env
