#pragma once
// The one SHA-256 text of the bench command: an artifact's digest is checked against it, and
// a derived job key takes its first characters.

#include <string>
#include <string_view>

namespace commands::bench {

// Lower-case hex of the SHA-256 of `bytes`, as the node writes an artifact's digest.
std::string sha256_hex(std::string_view bytes);

}  // namespace commands::bench
