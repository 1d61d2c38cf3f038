#pragma once
// Writing YAML: nodes built here keep their kind when read back, and `document` writes a
// tree as one block-style document.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/yaml.hpp"

namespace yaml::emit {

// A text scalar: plain when it reads back as the same text, quoted otherwise
// (`true`, `8888`, `~`, the empty text).
Node text(std::string_view s);
Node integer(std::int64_t v);
Node boolean(bool v);
Node sequence();
Node mapping();
// Appends an entry with a text key to a mapping node.
void put(Node& map, std::string_view key, Node value);

// The tree as a YAML document ending in a newline. Fails only when the tree cannot be
// written (a scalar that is not valid UTF-8).
base::Result<std::string, Error> document(const Node& root);

}  // namespace yaml::emit
