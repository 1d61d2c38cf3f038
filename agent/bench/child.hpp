#pragma once
// What the job machinery does to and with its children: stop a whole process group,
// recognise a process id again after a restart, read the engine's progress lines and make
// its text safe to keep and show. All best effort: nothing here fails.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/fs.hpp"
#include "protocol/msg/bench_event.hpp"

namespace bench::child {

using msg::bench_event::EventKind;

// Sends `signal` ("-TERM", "-KILL") to the group that `pid` leads, then to `pid` itself,
// so descendants sharing the group stop too and a child that leads no group is still
// reached. Ids that would name more than one child's group (0, 1, beyond the id range)
// and unknown signal texts are ignored.
void kill_group(std::uint32_t pid, std::string_view signal);

// Field 22 of a /proc/<pid>/stat text (the start time in clock ticks since boot), counted
// after the last ")" so that a process name holding spaces or parentheses cannot shift it.
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat);
// The start time of a live process; nothing when it does not exist (or there is no /proc).
std::optional<std::uint64_t> start_ticks(io::fs::FileSystem& files, std::uint32_t pid,
                                         const std::filesystem::path& proc = "/proc");

// "[12.5s] phase" (after optional leading white space) → a `progress` event with the phase,
// sanitised, and an empty detail.
std::optional<EventKind> parse_progress(std::string_view line);

// Limits for sanitised text: past this many bytes it is cut at a character boundary.
inline constexpr std::size_t kSanitizeMaxBytes = 2000;
// Drops control characters other than the tab and cuts long text, marking the cut with "…".
std::string sanitize(std::string_view text);

}  // namespace bench::child
