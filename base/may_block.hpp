#pragma once
// Which threads may wait on the disk or a child process. The agent's I/O workers serve every
// connection, so one of them waiting stalls pages and peers that have nothing to do with the
// wait; the runtime marks its workers, and the entry points that block check the mark in
// debug and sanitizer builds, so any test that drives one onto a worker stops there.

#include <string_view>

namespace base::may_block {

// Marks the calling thread as an I/O worker for the rest of its life (unless the process
// serves nobody, below).
void mark_io_worker();
// Said by a one-shot command before it starts a runtime: its worker serves only the person who
// ran the command, and may wait on the disk as the command itself does. `agent run` never
// says it.
void serving_nobody();
bool on_io_worker();

// What a violation does. The default prints what blocked and goes on: a test that drives a
// piece of the agent on a runtime of its own sees the line. The agent itself installs
// `abort_on_violation` (the checks exist only in debug and sanitizer builds), so every
// end-to-end test that drives a real agent onto a blocking call stops there.
using Handler = void (*)(std::string_view what);
void abort_on_violation(std::string_view what);
// Replaces the handler and returns the one before (for a test that expects a violation).
Handler set_handler(Handler handler);

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

void report(std::string_view what);

// A blocking call of `what` is about to start here.
inline void check(std::string_view what) {
  if constexpr (kChecked)
    if (on_io_worker()) report(what);
}

}  // namespace base::may_block
