#pragma once
// The JSON forms of the identifiers: each is a JSON string read through the identifier's
// own parser, whose error text is the whole reading error.

#include <string>

#include "protocol/fleet.hpp"
#include "protocol/id.hpp"
#include "protocol/json/describe.hpp"

namespace json {

inline auto describe(Tag<fleet::NodeId>) {
  return text_form<fleet::NodeId>("NodeId", &fleet::NodeId::parse,
                                  [](const fleet::NodeId& v) { return v.to_string(); });
}

// Any text is a name: it is made safe on reading, never refused.
inline auto describe(Tag<fleet::DisplayName>) {
  return text_form<fleet::DisplayName>(
      "DisplayName", [](std::string_view s) { return fleet::DisplayName(s); },
      [](const fleet::DisplayName& v) -> const std::string& { return v.str(); });
}

inline auto describe(Tag<id::RecipeId>) {
  return text_form<id::RecipeId>("RecipeId", &id::RecipeId::parse,
                                 [](const id::RecipeId& v) -> const std::string& { return v.str(); });
}

}  // namespace json
