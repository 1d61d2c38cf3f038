#pragma once
// Reading a whole JSON text into a value tree: one value, then nothing but whitespace.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"

namespace json {

// Every error of these carries its position.
base::Result<Value, Error> parse(std::string_view text);
// Bytes from the wire (a peer frame body); text that is not UTF-8 is refused.
base::Result<Value, Error> parse_bytes(std::span<const std::byte> bytes);

// The bytes as a text view, for readers that take both.
inline std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace json
