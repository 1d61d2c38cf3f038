// Bench requests, replies and events come from peers; events and outcomes also from the
// journal and job records on disk. Whatever the bytes, each reader returns a value or an
// error, and what it accepts writes out and reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
std::string text_of(const T& v) {
  json::Writer w;
  v.serialize(w);
  return w.take();
}

// A message read from a parsed value must come back the same from its own text.
template <class T>
void round_trip(const json::Value& v) {
  auto m = T::deserialize(v);
  if (!m) return;
  std::string out = text_of(*m);
  auto again = json::parse(out);
  check(again.ok());
  auto back = T::deserialize(*again);
  check(back.ok() && text_of(*back) == out);
  std::string debug;
  m->fmt(debug);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(text)) {
    round_trip<msg::bench::BenchReq>(*v);
    round_trip<msg::bench::BenchRep>(*v);
    round_trip<msg::bench::JobSummary>(*v);
    round_trip<msg::bench_event::BenchEvent>(*v);
    round_trip<msg::bench_event::Outcome>(*v);
    round_trip<msg::bench_node::BenchNodeInfo>(*v);
  }
  if (auto e = msg::bench_event::BenchEvent::from_text(text)) {
    auto back = msg::bench_event::BenchEvent::from_text(text_of(*e));
    check(back.ok() && *back == *e);
  }
  if (auto o = msg::bench_event::Outcome::from_text(text)) {
    auto back = msg::bench_event::Outcome::from_text(text_of(*o));
    check(back.ok() && *back == *o);
  }
  return 0;
}
