#include "core/secret.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include <sodium.h>

#include "core/io/fs.hpp"

namespace secret {

base::Status fill_random(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(io::fs::os_error(errno));
    // Requests of up to 256 bytes are never cut short once the pool is ready; should the
    // kernel still hand back less, the missing bytes must not pass for random ones.
    if (static_cast<std::size_t>(n) != out.size()) return base::fail(io::fs::os_error(EIO));
    return {};
  }
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

void wipe(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace secret
