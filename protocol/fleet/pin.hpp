#pragma once
// One pinned peer as a node keeps it: the peer's identity and key as accepted at pairing,
// its name, when it was paired, where it was last reached, and the grants it holds. The pin
// file is a JSON array of these records.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/ids.hpp"

namespace fleet::pin {

struct Pin {
  NodeId id;
  std::string public_key;  // 64 hex digits as accepted at pairing; not examined on reading
  DisplayName name;
  std::uint64_t paired_at = 0;  // Unix seconds
  std::optional<std::string> last_address;
  bool controller = false;  // may send launch-control requests to this node
  bool bench = false;       // may submit benchmark jobs to this node
  friend bool operator==(const Pin&, const Pin&) = default;
};

template <std::same_as<Pin> P>
auto describe(json::Tag<P>) {
  return json::record<P>("Pin", json::field("id", &P::id), json::field("public_key", &P::public_key),
                         json::field("name", &P::name), json::field("paired_at", &P::paired_at),
                         json::field("last_address", &P::last_address, json::defaulted),
                         json::field("controller", &P::controller, json::defaulted),
                         json::field("bench", &P::bench, json::defaulted));
}

// One record from its JSON text, as an object or as an array of its values.
base::Result<Pin, json::Error> read(std::string_view text);
// One record as a compact JSON object with all seven members in order.
std::string write(const Pin& pin);

// The records of a pin file, in the file's order.
base::Result<std::vector<Pin>, json::Error> read_file_text(std::string_view text);
// The pin file's text: a pretty-printed array (two blanks per level, no final line feed),
// "[]" when there are none.
std::string file_text(std::span<const Pin> pins);

}  // namespace fleet::pin
