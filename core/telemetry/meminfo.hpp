#pragma once
// The host's memory as the Linux kernel summarises it in /proc/meminfo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/io/fs.hpp"

namespace telemetry::meminfo {

struct MemInfo {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> used_bytes;  // total less available, never below 0
  bool operator==(const MemInfo&) const = default;
};

// The first line of `text` that begins with `key`.
std::optional<std::string_view> line_with(std::string_view text, std::string_view key);
// The second white-space-separated word of a line (the first holds the key); empty when none.
std::string_view second_word(std::string_view line);

// The figure of the first line that begins with `key` ("MemTotal:"), in the file's kB;
// nothing when there is no such line or its second word is not an unsigned number.
std::optional<std::uint64_t> kb_value(std::string_view text, std::string_view key);

MemInfo parse(std::string_view text);
// Reads the summary; both figures absent when it cannot be read.
MemInfo read(io::fs::FileSystem& files, const std::filesystem::path& file = "/proc/meminfo");

}  // namespace telemetry::meminfo
