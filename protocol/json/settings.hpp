#pragma once
// The JSON forms of the settings records: a client's setting value (untagged: the first of
// boolean, integer, float and text that fits), why a setting was refused (tagged by
// "code"), and the schema offered to the web page (bounds tagged by "kind").

#include <cstdint>
#include <map>
#include <string>

#include "protocol/json/describe.hpp"
#include "protocol/settings.hpp"

namespace json {

inline auto describe(Tag<settings::SettingValue>) {
  using V = settings::SettingValue;
  return untagged("SettingValue", &V::value, newtype<bool>("Bool"), newtype<std::int64_t>("Int"),
                  newtype<double>("Float"), newtype<std::string>("Str"));
}

inline auto describe(Tag<settings::SettingError>) {
  using E = settings::SettingError;
  return tagged("SettingError", "code", &E::detail,
                variant<E::UnknownKey>("unknown_key", "UnknownKey", field("key", &E::UnknownKey::key)),
                variant<E::Denied>("denied", "Denied", field("key", &E::Denied::key), field("reason", &E::Denied::reason)),
                variant<E::OutOfRange>("out_of_range", "OutOfRange", field("key", &E::OutOfRange::key),
                                       field("min", &E::OutOfRange::min), field("max", &E::OutOfRange::max)),
                variant<E::NotAVariant>("not_a_variant", "NotAVariant", field("key", &E::NotAVariant::key),
                                        field("allowed", &E::NotAVariant::allowed)),
                variant<E::WrongType>("wrong_type", "WrongType", field("key", &E::WrongType::key),
                                      field("expected", &E::WrongType::expected)));
}

inline auto describe(Tag<settings::Group>) {
  using G = settings::Group;
  return names("Group", name(G::server, "server", "Server"), name(G::performance, "performance", "Performance"),
               name(G::memory_kv, "memory_kv", "MemoryKv"), name(G::speculative, "speculative", "Speculative"),
               name(G::tools_chat, "tools_chat", "ToolsChat"), name(G::topology, "topology", "Topology"));
}

inline auto describe(Tag<settings::Bound>) {
  using B = settings::Bound;
  return tagged("Bound", "kind", &B::kind,
                variant<B::Int>("int", "Int", field("min", &B::Int::min), field("max", &B::Int::max)),
                variant<B::Float>("float", "Float", field("min", &B::Float::min), field("max", &B::Float::max)),
                variant<B::Enum>("enum", "Enum", field("variants", &B::Enum::variants)),
                variant<B::Toggle>("toggle", "Toggle"), variant<B::BoolValue>("bool_value", "BoolValue"),
                variant<B::IntOrAuto>("int_or_auto", "IntOrAuto", field("min", &B::IntOrAuto::min),
                                      field("max", &B::IntOrAuto::max)));
}

inline auto describe(Tag<settings::SettingSpec>) {
  using S = settings::SettingSpec;
  return record<S>("SettingSpec", field("key", &S::key), field("bound", &S::bound), field("label", &S::label),
                   field("help", &S::help), field("unit", &S::unit), field("group", &S::group),
                   field("advanced", &S::advanced), field("locked", &S::locked));
}

}  // namespace json
