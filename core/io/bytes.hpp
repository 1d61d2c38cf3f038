#pragma once
// Files read as bytes, not text: the ones the program itself names (a /proc or /sys entry, a
// key of its own), opened close-on-exec like every descriptor the program makes, so that no
// child started meanwhile on another thread inherits one.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "core/io/fs.hpp"

namespace io::bytes {

// Reads an open descriptor to its end, closing it; more than `max_bytes` bytes is refused
// as soon as the limit is passed ("refusing to read {path}: it is larger than {limit} bytes").
// `path` names it in errors.
base::Result<std::string> read_fd(int fd, const std::filesystem::path& path, std::size_t max_bytes);

// The whole file. Unlike the file system's reads it neither checks that the file is regular
// text nor resolves links first: only for files whose place the program knows.
base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = fs::kNoSizeLimit);

}  // namespace io::bytes
