#pragma once
// The text forms of 64-bit floats. All of them start from the shortest digits that read
// back to the same value (std::to_chars) and differ only in how the digits are laid out.

#include <optional>
#include <string>
#include <string_view>

namespace base::floats {

// JSON number: positional for 1e-5 <= |v| < 1e16 with at least one digit after the point
// ("1.0", "0.00001"), otherwise exponent form with a signed exponent ("1e+16", "1e-6",
// "1.5e-7"); "0.0" and "-0.0"; "null" for NaN and the infinities.
std::string json(double v);

// Debug form: positional for zero and 1e-4 <= |v| < 1e16 with at least one digit after
// the point ("1.0", "0.0001"), otherwise exponent form without a plus sign ("1e16",
// "1e-5"); "NaN", "inf", "-inf".
std::string debug(double v);

// Plain display form: the shortest digits written out in full, never with an exponent,
// with a point only when there is a fraction ("1", "0.85", "-0", 1e16 as seventeen
// digits); "NaN", "inf", "-inf".
std::string display(double v);

// Fixed number of digits after the point ({:.0}, {:.1}), rounded from the exact binary
// value, an exact half going to the even neighbour (12.5 → "12", 37.5 → "38");
// "NaN", "inf", "-inf".
std::string fixed(double v, int decimals);

// Lenient reading of a decimal number, the whole word or nothing: optional sign, digits,
// point and exponent, or the words for infinity and not-a-number in any case. A magnitude
// too large for a double reads as infinite and one too small as zero, rather than failing.
std::optional<double> read(std::string_view s);

}  // namespace base::floats
