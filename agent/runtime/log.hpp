#pragma once
// The agent's output: every line its start-up and tasks print goes to standard error (the
// log file once output is redirected), one whole line per write so that lines from
// different threads never interleave. Tests may capture the lines instead.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace runtime {

// Writes `text` followed by one line break.
void say(std::string_view text);
// Writes `text` exactly as given (texts that carry their own line breaks).
void say_raw(std::string_view text);

template <class... A>
void sayf(fmt::format_string<A...> f, A&&... args) {
  say(fmt::format(f, std::forward<A>(args)...));
}

// Replaces where the text goes (nothing restores standard error); for tests.
using Sink = std::function<void(std::string_view)>;
void set_sink(Sink sink);

}  // namespace runtime
