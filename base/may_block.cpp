#include "base/may_block.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base::may_block {

namespace {

thread_local bool io_worker = false;

void abort_on(std::string_view what) {
  std::fprintf(stderr, "blocking call on an I/O worker: %.*s; run it on the blocking pool\n",
               static_cast<int>(what.size()), what.data());
  std::abort();
}

std::atomic<Handler> handler{abort_on};
std::atomic<bool> serving{true};

}  // namespace

void mark_io_worker() { io_worker = serving.load(); }
void serving_nobody() { serving = false; }
bool on_io_worker() { return io_worker; }
Handler set_handler(Handler h) { return handler.exchange(h ? h : abort_on); }
void report(std::string_view what) { handler.load()(what); }

}  // namespace base::may_block
