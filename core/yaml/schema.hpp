#pragma once
// The YAML 1.2 core schema: what a scalar means. A plain scalar is resolved by its text
// (`true` is a boolean, `0x1F` an integer, `yes` and `on` stay text); a quoted or block
// scalar is always text; an explicit core tag (`!!int 5`) decides the kind itself.

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/yaml.hpp"

namespace yaml::schema {

struct Null {
  bool operator==(const Null&) const = default;
};

// An integer above the largest signed 64-bit value keeps its own alternative so that
// readers can tell it apart; beyond 64 bits a decimal integer becomes a float.
// The text alternative views the node's (or the argument's) text.
using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string_view>;

inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

// The meaning of a plain scalar with this text.
Value resolve_plain(std::string_view text);

// The meaning of a scalar node (its style and tag considered). Tags outside the core
// schema are looked through. Only scalar nodes may be passed.
Value resolve(const Node& scalar);

}  // namespace yaml::schema
