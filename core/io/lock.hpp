#pragma once
// The exclusive right to change a file that several processes rewrite (peers.json,
// registries.yaml): whoever reads the file in order to write it back holds this from the
// read to the rename, so no change is made on a stale copy and then lost.

#include <filesystem>
#include <mutex>

#include "base/result.hpp"

namespace io::lock {

class Exclusive {
 public:
  // Waits for the right to change `target`: first this process's own mutex for that path
  // (threads of one process queue here, not in the kernel), then an exclusive flock on the
  // lock file beside it, created with mode 0600 when missing. The lock file stays behind:
  // removing it would let two processes lock two different inodes.
  // Fails with "locking {}" (the lock file), the system's error as cause.
  static base::Result<Exclusive> acquire(const std::filesystem::path& target);

  Exclusive(Exclusive&& other) noexcept;
  Exclusive& operator=(Exclusive&&) = delete;
  Exclusive(const Exclusive&) = delete;
  ~Exclusive();

 private:
  Exclusive(std::unique_lock<std::mutex> local, int fd) : local_(std::move(local)), fd_(fd) {}
  std::unique_lock<std::mutex> local_;
  int fd_ = -1;
};

// ".{name}.lock" in the directory of `target`.
std::filesystem::path lock_path(const std::filesystem::path& target);

// Runs `change` while holding the right to change `target`; returns what it returns.
template <class F>
auto with_exclusive(const std::filesystem::path& target, F&& change) -> decltype(change()) {
  auto held = Exclusive::acquire(target);
  if (!held) return base::fail(std::move(held).error());
  return change();
}

}  // namespace io::lock
