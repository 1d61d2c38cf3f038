#pragma once
// When free space is too little for a launch, and how that is said: `run` warns with it and
// `doctor` reports it as a problem.

#include <cstdint>
#include <string>
#include <string_view>

namespace diskspace {

// The runtime image and the smallest catalogue model together need about this much.
inline constexpr std::uint64_t kLowSpace = 25ull << 30;

// "only {GB} GB free on {path}. …": why a launch that has to pull will fail, with the free
// space in GB to one decimal.
std::string low_space_text(std::uint64_t free_bytes, std::string_view path);

}  // namespace diskspace
