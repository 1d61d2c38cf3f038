#pragma once
// Handling of secret bytes in memory: drawn straight from the kernel's entropy source,
// wiped when dropped, compared without leaking where they differ.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace secret {

// Fills `out` from getrandom(2) in one request (retried only when a signal interrupted it);
// fails with the system's error, never with fewer bytes than asked for.
base::Status fill_random(std::span<std::uint8_t> out);

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

// Equal length and equal bytes, in time that depends on the length only.
bool equal(std::string_view a, std::string_view b);

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
struct Bytes {
  std::array<std::uint8_t, N> data{};
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { wipe(data); }
  std::span<std::uint8_t, N> span() { return data; }
};

}  // namespace secret
