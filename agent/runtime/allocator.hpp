#pragma once
// The allocator's settings for the agent's process, which glibc reads only when a process
// starts.

namespace runtime {

// Restarts `agent run` once, at its very start, with glibc's per-thread caches of freed
// blocks turned off; returns in the restarted process (and wherever the restart cannot be
// made). Each I/O worker keeps up to seven freed blocks of every size, out of reach of
// malloc_trim; after a burst those lie all over the heap and keep megabytes resident for good,
// and the setting is only read when a process starts. A cache size the caller set is kept,
// and so is the process's name.
void restart_without_thread_caches();

// First thing in every process, before the environment is read: a restarted agent puts the
// caller's GLIBC_TUNABLES back, so the programs it runs get the caller's setting, and takes
// back the name it had before the restart.
void restore_callers_tunables();

}  // namespace runtime
