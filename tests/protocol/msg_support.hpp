#pragma once
// Small builders shared by the message tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/id.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/settings.hpp"

namespace msgtest {

inline id::RecipeId rid(std::string_view s) { return *id::RecipeId::parse(s); }

// A node whose 32 bytes are all `b`; its text is the byte's two hex digits 32 times.
inline fleet::NodeId node(std::uint8_t b) {
  fleet::NodeId::Bytes bytes;
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}
inline std::string hex(std::uint8_t b) { return node(b).to_string(); }

inline settings::SettingValue sv(std::int64_t i) { return {i}; }
inline settings::SettingValue sv(double d) { return {d}; }
inline settings::SettingValue sv(const char* s) { return {std::string(s)}; }
inline settings::SettingValue sv(bool b) { return {b}; }

// The node description and vitals are written by their own declarations; these tests fix
// only the envelope around them.
inline fleet::node::NodeDescriptor descriptor() {
  return {node(0xab), fleet::DisplayName("box"), true, fleet::node::PairingState::Paired, {}, {true, ""},
          "0.1.1",    "GB10",                    "linux", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt};
}

// "ok" or the error's display text, so that tables compare one string.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : json::to_string(r.error());
}

// Reads T from an already parsed value, as a nested message is read.
template <class T>
auto nested(std::string_view text) -> decltype(T::deserialize(json::Value{})) {
  auto v = json::parse(text);
  if (!v) return base::fail(json::custom("test input does not parse: " + json::to_string(v.error())));
  return T::deserialize(*v);
}

template <class T>
std::string written(const T& v) {
  json::Writer w;
  v.serialize(w);
  return w.take();
}

}  // namespace msgtest
