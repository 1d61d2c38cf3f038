/*
 * Maps the settings types to JSON through overloads of describe, each constrained to exactly one
 * type and picked by the Tag argument. An overload reads no data itself: it returns a description
 * that pairs JSON strings with pointers to members. The strings are written by hand, so renaming a
 * C++ member leaves the JSON form unchanged, while editing a string changes it.
 */
#pragma once
// The JSON forms of the settings records: a client's setting value (untagged: the first of
// boolean, integer, float and text that fits), why a setting was refused (tagged by
// "code"), and the schema offered to the web page (bounds tagged by "kind").

#include <concepts>
#include <cstdint>
#include <map>
#include <string>

#include "protocol/json/describe.hpp"
#include "protocol/settings.hpp"

namespace json {

template <std::same_as<settings::SettingValue> V>
auto describe(Tag<V>) {
  // The order decides the result: 4 fits Int and stops there, while 4.0 is refused by Int and
  // lands in Float. With Float ahead of Int, 4 would be read as 4.0.
  return untagged("SettingValue", &V::value, newtype<bool>("Bool"), newtype<std::int64_t>("Int"),
                  newtype<double>("Float"), newtype<std::string>("Str"));
}

template <std::same_as<settings::SettingError> E>
auto describe(Tag<E>) {
  // Nothing checks a string against its member, so swapping the pointers for min and max would
  // still compile if their types match.
  return tagged("SettingError", "code", &E::detail,
                variant<typename E::UnknownKey>("unknown_key", "UnknownKey", field("key", &E::UnknownKey::key)),
                variant<typename E::Denied>("denied", "Denied",
                                            field("key", &E::Denied::key), field("reason", &E::Denied::reason)),
                variant<typename E::OutOfRange>("out_of_range", "OutOfRange", field("key", &E::OutOfRange::key),
                                       field("min", &E::OutOfRange::min), field("max", &E::OutOfRange::max)),
                variant<typename E::NotAVariant>("not_a_variant", "NotAVariant", field("key", &E::NotAVariant::key),
                                        field("allowed", &E::NotAVariant::allowed)),
                variant<typename E::WrongType>("wrong_type", "WrongType", field("key", &E::WrongType::key),
                                      field("expected", &E::WrongType::expected)));
}

template <std::same_as<settings::Group> G>
auto describe(Tag<G>) {
  // An enumerator added to Group needs its own entry here to have a spelling.
  return names("Group", name(G::server, "server", "Server"), name(G::performance, "performance", "Performance"),
               name(G::memory_kv, "memory_kv", "MemoryKv"), name(G::speculative, "speculative", "Speculative"),
               name(G::tools_chat, "tools_chat", "ToolsChat"), name(G::topology, "topology", "Topology"));
}

template <std::same_as<settings::Bound> B>
auto describe(Tag<B>) {
  // The tag is what separates the cases: toggle and bool_value carry no fields, and int, float and
  // int_or_auto share the names min and max.
  return tagged("Bound", "kind", &B::kind,
                variant<typename B::Int>("int", "Int", field("min", &B::Int::min), field("max", &B::Int::max)),
                variant<typename B::Float>("float", "Float", field("min", &B::Float::min), field("max", &B::Float::max)),
                variant<typename B::Enum>("enum", "Enum", field("variants", &B::Enum::variants)),
                variant<typename B::Toggle>("toggle", "Toggle"), variant<typename B::BoolValue>("bool_value", "BoolValue"),
                variant<typename B::IntOrAuto>("int_or_auto", "IntOrAuto", field("min", &B::IntOrAuto::min),
                                      field("max", &B::IntOrAuto::max)));
}

template <std::same_as<settings::SettingSpec> S>
auto describe(Tag<S>) {
  // A member added to the struct stays out of the JSON form until it is listed here.
  return record<S>("SettingSpec", field("key", &S::key), field("bound", &S::bound), field("label", &S::label),
                   field("help", &S::help), field("unit", &S::unit), field("group", &S::group),
                   field("advanced", &S::advanced), field("locked", &S::locked));
}

}  // namespace json
