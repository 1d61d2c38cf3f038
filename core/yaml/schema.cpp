/*
 * Turns a scalar's text, tag and style into a typed value. A core tag is looked at first, then a
 * scalar that is not plain stays text, and what remains is tried as null, boolean, integer and
 * float in that order, with text as the fallback. Each helper returns nothing when the text does
 * not fit its kind, so a mismatch moves on to the next try and is not an error. Text results are
 * views, so the source text must outlive them.
 */
#include "core/yaml/schema.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace yaml::schema {

namespace {

bool is_digit(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 10) return c >= '0' && c <= '9';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The magnitude of an unsigned run of digits; nothing when it does not fit 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// An empty run is refused, so a lone `-` or `+` is no integer once its sign is removed.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c, base)) return false;
  }
  return true;
}

std::optional<Value> as_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return Value(true);
  if (t == "false" || t == "False" || t == "FALSE") return Value(false);
  return std::nullopt;
}

bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Callers check the grammar first, since from_chars by itself would also take words such as `inf`
// and `nan`.
std::optional<double> parse_double(std::string_view t) {
  // from_chars accepts a leading minus but no plus.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (end != t.data() + t.size()) return std::nullopt;
  // Out of range still names a number: its nearest value, infinity on overflow.
  if (ec == std::errc::result_out_of_range) {
    bool neg = !t.empty() && t.front() == '-';
    bool tiny = t.find_first_of("eE") != std::string_view::npos &&
                t.substr(t.find_first_of("eE") + 1).find('-') != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<Value> as_int(std::string_view t) {
  bool neg = false;
  std::string_view body = t;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves a bare `0x` to the decimal check, which refuses it. A leading zero
  // alone changes nothing: `010` is ten, while `0o10` is eight and `-0x10` is -16.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  if (!all_digits(body, base)) return std::nullopt;
  auto m = magnitude(body, base);
  if (!m) {
    // A decimal integer beyond 64 bits is still a number, so it becomes a float;
    // a prefixed one has no float reading and stays text.
    if (base != 10) return std::nullopt;
    return Value(*parse_double(t));
  }
  constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (*m <= kMaxSigned) return Value(static_cast<std::int64_t>(*m));
    return Value(*m);
  }
  if (*m <= kMaxSigned) return Value(-static_cast<std::int64_t>(*m));
  // The lowest signed value has a magnitude one above the largest positive one, so it cannot be
  // made by negating an int64_t. One further down, -9223372036854775809 becomes a float.
  if (*m == kMaxSigned + 1) return Value(std::numeric_limits<std::int64_t>::min());
  if (base != 10) return std::nullopt;
  return Value(*parse_double(t));
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, the infinities and NaN.
std::optional<Value> as_float(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, so `-.nan` stays text although `-.inf` is a number.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i], 10)) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i], 10)) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: `1.` and `.5` pass, a lone `.` or `e5` does not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i], 10)) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters make it text, as in `1.2.3`.
  if (i != body.size()) return std::nullopt;
  auto v = parse_double(t);
  if (!v) return std::nullopt;
  return Value(*v);
}

}  // namespace

Value resolve_plain(std::string_view text) {
  if (is_null_text(text)) return Null{};
  if (auto b = as_bool(text)) return *b;
  // Integers must come before floats, because as_float also accepts `5` and would turn it into a
  // double.
  if (auto i = as_int(text)) return *i;
  if (auto f = as_float(text)) return *f;
  return text;
}

Value resolve(const Node& scalar) {
  std::string_view text = scalar.text;
  const std::string& tag = scalar.tag;
  if (tag == kTagStr) return text;
  if (tag == kTagNull && is_null_text(text)) return Null{};
  if (tag == kTagBool) {
    if (auto b = as_bool(text)) return *b;
    return text;
  }
  if (tag == kTagInt) {
    if (auto i = as_int(text)) return *i;
    return text;
  }
  // The tag makes `5` a double here, where the plain order would give an integer.
  if (tag == kTagFloat) {
    if (auto f = as_float(text)) return *f;
    if (auto i = as_int(text)) {
      if (auto d = parse_double(text)) return *d;
    }
    return text;
  }
  if (scalar.style != Style::Plain) return text;
  return resolve_plain(text);
}

}  // namespace yaml::schema
