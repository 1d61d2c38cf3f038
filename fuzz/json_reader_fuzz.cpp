// Outside input reaches the JSON reader from browsers and peers: whatever the bytes, the
// reader must return a value or an error, and what it accepts must write out and read back
// to the same text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/json/debug.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/read.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/write.hpp"
#include "protocol/json/writer.hpp"

namespace fz {

// A type with a text form whose parser refuses some texts, as the identifiers do.
struct WordError {
  std::size_t at;
};
inline std::string to_string(const WordError& e) { return "a word is lower case, not at " + std::to_string(e.at); }
struct Word {
  std::string text;
  friend auto operator<=>(const Word&, const Word&) = default;
  static base::Result<Word, WordError> parse(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] >= 'A' && s[i] <= 'Z') return base::fail(WordError{i});
    }
    return Word{std::string(s)};
  }
};
inline auto describe(json::Tag<Word>) {
  return json::text_form<Word>("Word", &Word::parse, [](const Word& w) -> const std::string& { return w.text; });
}

enum class Mode { Fast, Slow };
inline auto describe(json::Tag<Mode>) {
  return json::names("Mode", json::name(Mode::Fast, "fast", "Fast"), json::name(Mode::Slow, "slow", "Slow"));
}

struct Scalar {
  std::variant<bool, std::int64_t, double, std::string> v;
};
inline auto describe(json::Tag<Scalar>) {
  return json::untagged("Scalar", &Scalar::v, json::newtype<bool>("Bool"), json::newtype<std::int64_t>("Int"),
                        json::newtype<double>("Float"), json::newtype<std::string>("Str"));
}

struct Item {
  std::uint16_t n = 0;
  std::optional<Mode> mode;
  std::vector<double> xs;
};
inline auto describe(json::Tag<Item>) {
  return json::record<Item>("Item", json::field("n", &Item::n), json::field("mode", &Item::mode),
                            json::field("xs", &Item::xs, json::defaulted));
}

struct Inner {
  struct Stop {
    Word recipe;
  };
  struct Status {};
  std::variant<Stop, Status> v;
};
inline auto describe(json::Tag<Inner>) {
  return json::tagged("Inner", "type", &Inner::v,
                      json::variant<Inner::Stop>("stop", "Stop", json::field("recipe", &Inner::Stop::recipe)),
                      json::variant<Inner::Status>("status", "Status"));
}

struct Msg {
  struct Hello {
    std::uint32_t version = 0;
    std::string token;
    std::optional<Word> on;
    std::map<Word, std::int8_t> counts;
  };
  struct Batch {
    std::vector<Item> items;
    std::map<std::string, Scalar> settings;
    Inner inner;
  };
  std::variant<Hello, Batch> v;
};
inline auto describe(json::Tag<Msg>) {
  return json::tagged("Msg", "type", &Msg::v,
                      json::variant<Msg::Hello>("hello", "Hello", json::field("version", &Msg::Hello::version),
                                                json::field("token", &Msg::Hello::token),
                                                json::field("on", &Msg::Hello::on),
                                                json::field("counts", &Msg::Hello::counts, json::defaulted)),
                      json::variant<Msg::Batch>("batch", "Batch", json::field("items", &Msg::Batch::items),
                                                json::field("settings", &Msg::Batch::settings),
                                                json::field("inner", &Msg::Batch::inner)));
}

// An event whose kind spreads its fields, and the final kind its outcome, into one object.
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
  Word job;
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

  auto m = json::from_text<fz::Msg>(text);
  if (m) {
    std::string out = json::to_json(*m);
    auto back = json::from_text<fz::Msg>(out);
    fz::check(back.ok() && json::to_json(*back) == out);
    (void)json::debug_string(*m);
  }
  if (v) {
    auto mv = json::from_value<fz::Msg>(*v);
    if (mv) (void)json::to_pretty_json(*mv);
    (void)json::from_value<std::vector<fz::Item>>(*v);
  }
  auto ev = json::from_text<fz::Event>(text);
  if (ev) {
    std::string out = json::to_json(*ev);
    auto back = json::from_text<fz::Event>(out);
    fz::check(back.ok() && json::to_json(*back) == out);
    (void)json::debug_string(*ev);
  }
  (void)json::from_text<std::vector<fz::Item>>(text);
  (void)json::from_text<fz::Mode>(text);
  return 0;
}
