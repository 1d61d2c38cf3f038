// Outside input reaches the JSON reader from browsers and peers: whatever the bytes, the
// reader must return a value or an error, and what a message type accepts must write out
// and read back to the same text. The types are the real ones: browser messages, control
// requests and replies (read from a parsed value, as a frame carries them), the rows of
// the fleet listing and the settings a launch carries.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/fleet/vouch.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/fleet.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/control.hpp"

namespace fz {

// No message type in the protocol spreads a tagged value into its enclosing object yet
// besides the benchmark event; this record keeps that reading path under the fuzzer.
enum class Mode { Fast, Slow };
inline auto describe(json::Tag<Mode>) {
  return json::names("Mode", json::name(Mode::Fast, "fast", "Fast"), json::name(Mode::Slow, "slow", "Slow"));
}
struct Outcome {
  struct Completed {
    std::int32_t exit_code = 0;
  };
  struct Failed {
    Mode stage = Mode::Fast;
  };
  std::variant<Completed, Failed> v;
};
inline auto describe(json::Tag<Outcome>) {
  return json::tagged("Outcome", "outcome", &Outcome::v,
                      json::variant<Outcome::Completed>("completed", "Completed",
                                                        json::field("exit_code", &Outcome::Completed::exit_code)),
                      json::variant<Outcome::Failed>("failed", "Failed", json::field("stage", &Outcome::Failed::stage)));
}
struct Kind {
  struct Queued {
    std::uint32_t position = 0;
  };
  struct Done {
    Outcome outcome;
  };
  std::variant<Queued, Done> v;
};
inline auto describe(json::Tag<Kind>) {
  return json::tagged("Kind", "kind", &Kind::v,
                      json::variant<Kind::Queued>("queued", "Queued", json::field("position", &Kind::Queued::position)),
                      json::variant<Kind::Done>("done", "Done", json::field("outcome", &Kind::Done::outcome, json::flattened)));
}
struct Event {
  msg::bench::JobId job;
  std::uint64_t seq = 0;
  Kind kind;
};
inline auto describe(json::Tag<Event>) {
  return json::record<Event>("Event", json::field("job", &Event::job), json::field("seq", &Event::seq),
                             json::field("kind", &Event::kind, json::flattened));
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace fz

namespace {

// Reads T from the text; what it accepts must write out and read back to the same text.
template <class T>
void round_trip_text(std::string_view text) {
  auto m = json::from_text<T>(text);
  if (!m) return;
  std::string out = json::to_json(*m);
  auto back = json::from_text<T>(out);
  fz::check(back.ok() && json::to_json(*back) == out);
  (void)json::debug_string(*m);
}

template <class T>
void round_trip_value(const json::Value& v) {
  auto m = json::from_value<T>(v);
  if (!m) return;
  std::string out = json::to_json(*m);
  auto again = json::parse(out);
  fz::check(again.ok());
  auto back = json::from_value<T>(*again);
  fz::check(back.ok() && json::to_json(*back) == out);
  (void)json::debug_string(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = json::parse(text);
  if (v) {
    std::string compact = json::to_text(*v);
    auto again = json::parse(compact);
    fz::check(again.ok());
    fz::check(json::to_text(*again) == compact);
    std::string pretty = json::to_text(*v, json::Style::Pretty);
    auto from_pretty = json::parse(pretty);
    fz::check(from_pretty.ok() && json::to_text(*from_pretty) == compact);
  } else {
    fz::check(v.error().position.has_value());
  }

  // A browser message is only ever read.
  (void)msg::ClientMsg::deserialize(text);
  round_trip_text<fleet::node::NodeDescriptor>(text);
  round_trip_text<std::vector<fleet::node::NodeDescriptor>>(text);
  round_trip_text<msg::Settings>(text);
  round_trip_text<fz::Event>(text);
  if (v) {
    round_trip_value<msg::control::ControlReq>(*v);
    round_trip_value<msg::control::ControlRep>(*v);
    round_trip_value<fleet::vouch::VouchedPeer>(*v);
  }
  return 0;
}
