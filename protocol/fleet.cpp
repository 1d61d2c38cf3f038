#include "protocol/fleet.hpp"

#include "base/text.hpp"

namespace fleet {

std::string to_string(const NodeIdError& e) {
  switch (e.kind) {
    case NodeIdError::Kind::Length:
      return fmt::format("a node id is 64 hex characters, got {}", e.value);
    case NodeIdError::Kind::NotHex:
      return fmt::format("a node id is hexadecimal; byte {} is not", e.value);
  }
  return {};
}

base::Error to_error(const NodeIdError& e) { return base::Error(to_string(e)); }

std::string debug(const NodeIdError& e) {
  return fmt::format("{}({})", e.kind == NodeIdError::Kind::Length ? "Length" : "NotHex", e.value);
}

base::Result<NodeId, NodeIdError> NodeId::parse(std::string_view text) {
  if (text.size() != 2 * kSize) return base::fail(NodeIdError{NodeIdError::Kind::Length, text.size()});
  Bytes bytes{};
  for (std::size_t i = 0; i < kSize; ++i) {
    const int hi = base::text::hex_digit_value(text[2 * i]);
    if (hi < 0) return base::fail(NodeIdError{NodeIdError::Kind::NotHex, 2 * i});
    const int lo = base::text::hex_digit_value(text[2 * i + 1]);
    if (lo < 0) return base::fail(NodeIdError{NodeIdError::Kind::NotHex, 2 * i + 1});
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return NodeId(bytes);
}

std::string NodeId::to_string() const { return base::text::hex_lower(bytes_); }

std::string NodeId::short_form() const {
  const std::string hex = to_string();
  return fmt::format("{}-{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4),
                     hex.substr(12, 4));
}

std::string debug(const NodeId& id) {
  std::string out = "NodeId([";
  for (std::size_t i = 0; i < NodeId::kSize; ++i) {
    if (i) out += ", ";
    out += std::to_string(id.bytes()[i]);
  }
  out += "])";
  return out;
}

namespace {

// The bidirectional embedding, override and isolate controls, which the terminal's cleaning
// (`logs::sanitize`) drops as well; the marks, which only lean their neighbours, stay.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

DisplayName::DisplayName(std::string_view offered) {
  // The cut counts kept characters only, and the trim comes after the cut, so a name may
  // end up shorter than the allowance.
  std::size_t kept = 0;
  std::string text;
  base::text::for_each_char(offered, [&](char32_t c) {
    // A bidirectional control would let a name reorder what is shown around it (a peer
    // called "\u202Eexe.txt" reads as "txt.exe"), so it goes the way of the controls.
    if (kept == kMaxChars || base::text::is_control(c) || is_bidi_control(c)) return;
    base::text::append_utf8(text, c);
    ++kept;
  });
  std::string_view trimmed = base::text::trim(text);
  text_ = trimmed.empty() ? std::string("unnamed") : std::string(trimmed);
}

std::string debug(const DisplayName& name) {
  std::string out = "DisplayName(";
  base::text::append_debug_str(out, name.str());
  out += ')';
  return out;
}

}  // namespace fleet
