#pragma once
// The benchmark bodies that the bench frames carry (`req` of `bench`, `rep` of
// `bench_reply`, `event` of `bench_event`). Until the benchmark messages have their own
// declarations, a body is held as its parsed JSON value: its outer shape is checked with
// the texts the real readers give (a request or reply is an object or array tagged by
// "type", an event is an object), it is written back as it came, and its debug form shows
// the JSON text inside the type's name.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"

namespace peer::wire {

enum class BodyKind { Req, Rep, Event };

template <BodyKind K>
struct BenchBody {
  json::Value value;
  friend bool operator==(const BenchBody&, const BenchBody&) = default;
};

using BenchReq = BenchBody<BodyKind::Req>;
using BenchRep = BenchBody<BodyKind::Rep>;
using BenchEvent = BenchBody<BodyKind::Event>;

namespace detail {

template <BodyKind K>
constexpr std::string_view body_name() {
  if constexpr (K == BodyKind::Req) {
    return "BenchReq";
  } else if constexpr (K == BodyKind::Rep) {
    return "BenchRep";
  } else {
    return "BenchEvent";
  }
}

template <BodyKind K>
base::Result<BenchBody<K>, json::Error> read_body(const json::Value& v) {
  constexpr std::string_view name = body_name<K>();
  if constexpr (K == BodyKind::Event) {
    if (v.kind() != json::Kind::Object) return base::fail(json::invalid_type(json::unexpected(v), "struct BenchEvent"));
  } else {
    if (v.kind() == json::Kind::Object) {
      if (!v.find("type")) return base::fail(json::missing_field("type"));
    } else if (v.kind() == json::Kind::Array) {
      if (v.as_array().empty()) return base::fail(json::missing_field("type"));
    } else {
      return base::fail(json::invalid_type(json::unexpected(v), "internally tagged enum " + std::string(name)));
    }
  }
  return BenchBody<K>{v};
}

}  // namespace detail

template <BodyKind K>
auto describe(json::Tag<BenchBody<K>>) {
  return json::custom_form<BenchBody<K>>(
      detail::body_name<K>(), &detail::read_body<K>,
      [](json::Writer& w, const BenchBody<K>& b) { w.value(b.value); },
      [](std::string& out, const BenchBody<K>& b) {
        out += detail::body_name<K>();
        out += '(';
        out += json::to_text(b.value);
        out += ')';
      });
}

}  // namespace peer::wire
