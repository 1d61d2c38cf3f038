/*
 * Holds the per-thread mark that check consults and the process-wide handler that report calls.
 */
#include "base/may_block.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base::may_block {

namespace {

thread_local bool io_worker = false;

void say(std::string_view what) {
  std::fprintf(stderr, "blocking call on an I/O worker: %.*s; run it on the blocking pool\n",
               static_cast<int>(what.size()), what.data());
}

std::atomic<Handler> handler{say};
std::atomic<bool> serving{true};

}  // namespace

// Copies the flag at the time of the call, so serving_nobody must come before it to have an effect
// on this thread.
void mark_io_worker() { io_worker = serving.load(); }
void serving_nobody() { serving = false; }
bool on_io_worker() { return io_worker; }
// Null puts say back, so report always has a function to call.
Handler set_handler(Handler h) { return handler.exchange(h ? h : say); }

void abort_on_violation(std::string_view what) {
  say(what);
  std::abort();
}
void report(std::string_view what) { handler.load()(what); }

}  // namespace base::may_block
