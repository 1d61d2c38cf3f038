/*
 * Lays out doubles as text in several forms and reads text back into a double. The json, debug and
 * display forms first deal with NaN, the infinities, the sign and zero, because shortest takes
 * only a finite, non-zero magnitude. Its digits and exponent then go to positional or scientific,
 * which append to the sign already written. The fixed and read functions bypass that path and work
 * directly with std::to_chars and std::from_chars.
 */
#include "base/floats.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace base::floats {

namespace {

// The shortest round-trip digits of a finite, non-zero magnitude and the decimal exponent
// of the first digit: value = d.ddd × 10^exp.
struct Shortest {
  std::string digits;
  int exp = 0;
};

// Splits the scientific form that to_chars writes: 0.00015 comes out as "1.5e-04" and becomes
// digits "15" with exp -4.
Shortest shortest(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  Shortest s;
  for (char c : text.substr(0, e))
    if (c != '.') s.digits += c;
  // For integers from_chars accepts a minus but no plus, so a "+" after the "e" is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), s.exp);
  return s;
}

// d.ddd × 10^exp written out without an exponent; `min_fraction` zeros after the point
// when the value is whole (0 for no point at all).
void positional(std::string& out, const Shortest& s, int min_fraction) {
  const int n = static_cast<int>(s.digits.size());
  // With digits "15" and exp -4, three zeros follow the point: "0.00015".
  if (s.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exp - 1), '0');
    out += s.digits;
    return;
  }
  // Count of digits before the point. Digits "15" with exp 3 give 4, so two zeros are added:
  // "1500".
  const int whole = s.exp + 1;
  if (n <= whole) {
    out += s.digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
    if (min_fraction > 0) {
      out += '.';
      out.append(static_cast<std::size_t>(min_fraction), '0');
    }
    return;
  }
  // The point falls inside the digits: "125" with exp 1 splits after two, giving "12.5".
  out.append(s.digits, 0, static_cast<std::size_t>(whole));
  out += '.';
  out.append(s.digits, static_cast<std::size_t>(whole));
}

void scientific(std::string& out, const Shortest& s, bool plus_sign) {
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1);
  }
  out += 'e';
  if (s.exp < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(std::abs(s.exp));
}

// NaN and the infinities as the debug and display forms write them.
bool special(std::string& out, double v) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

std::string json(double v) {
  if (!std::isfinite(v)) return "null";
  // The sign bit is tested rather than v < 0, so that negative zero keeps its minus.
  std::string out = std::signbit(v) ? "-" : "";
  const double a = std::fabs(v);
  if (a == 0) return out + "0.0";
  const Shortest s = shortest(a);
  if (s.exp >= -5 && s.exp < 16) {
    positional(out, s, 1);
  } else {
    scientific(out, s, true);
  }
  return out;
}

std::string debug(double v) {
  std::string out;
  if (special(out, v)) return out;
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a == 0) return out + "0.0";
  const Shortest s = shortest(a);
  // The lower limit is one decade above json's: 0.00001 gives "1e-5" here and "0.00001" there.
  if (a >= 1e-4 && a < 1e16) {
    positional(out, s, 1);
  } else {
    scientific(out, s, false);
  }
  return out;
}

std::string display(double v) {
  std::string out;
  if (special(out, v)) return out;
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a == 0) return out + "0";
  positional(out, shortest(a), 0);
  return out;
}

std::string fixed(double v, int decimals) {
  std::string out;
  if (special(out, v)) return out;
  if (decimals < 0) decimals = 0;
  // The largest double has 309 whole digits.
  out.resize(static_cast<std::size_t>(decimals) + 320);
  // A sign, 309 whole digits and the point need 311 places besides the decimals, so the buffer is
  // large enough.
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

std::optional<double> read(std::string_view s) {
  // from_chars takes no leading plus, so one is removed here; a second sign after it is refused.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  // from_chars would also accept the "nan(...)" form, which the parenthesis test keeps out.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range error, so trailing text is refused even after a number too large to
  // hold.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
    double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return s.starts_with('-') ? -mag : mag;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace base::floats
