#pragma once
// The allocator's settings for the agent's process, which glibc reads only when a process
// starts.

namespace runtime {

// Restarts `agent run` once, at its very start, with glibc's per-thread caches of freed
// blocks cut to `kThreadCacheBlocks` of each size; returns in the restarted process (and
// wherever the restart cannot be made). By default each I/O worker keeps up to seven, out of
// reach of malloc_trim; after a burst those lie all over the heap and keep megabytes resident
// for good, and the setting is only read when a process starts. With none at all, though,
// every allocation takes the one arena's lock, and workers doing TLS handshakes at once (a
// flood's, or many peers calling back) spend more time waiting on each other than working.
// A cache size the caller set is kept, and so is the process's name.
void restart_with_small_thread_caches();

// Freed blocks of each size a thread keeps at hand: a burst of handshakes on every worker takes
// a quarter less CPU than with none, and a page flood leaves a few hundred kB more behind.
inline constexpr int kThreadCacheBlocks = 2;

// First thing in every process, before the environment is read: a restarted agent puts the
// caller's GLIBC_TUNABLES back, so the programs it runs get the caller's setting, and takes
// back the name it had before the restart.
void restore_callers_tunables();

}  // namespace runtime
