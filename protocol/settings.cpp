/*
 * Checks a client's value against the bound of a setting and puts refusals into words.
 * Bound::check visits the bound's kind, tests which alternative the value holds, and returns
 * either the normalised value or a SettingError carrying the key. Both integer kinds share one
 * range check. The expected-type phrase given to wrong_type reappears in the message that
 * to_string builds. No state is kept between calls.
 */
#include "protocol/settings.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/floats.hpp"
#include "base/overload.hpp"

namespace settings {

namespace {

SettingError wrong_type(std::string_view key, std::string expected) {
  return {SettingError::WrongType{std::string(key), std::move(expected)}};
}

// Both limits are inclusive: with min 1 and max 8, 8 passes, while 9 is refused with the limits
// given as the texts "1" and "8".
base::Result<SettingValue, SettingError> check_int(std::string_view key, std::int64_t min, std::int64_t max,
                                                   std::int64_t n) {
  if (n < min || n > max)
    return base::fail(SettingError{SettingError::OutOfRange{std::string(key), std::to_string(min), std::to_string(max)}});
  return SettingValue{n};
}

}  // namespace

// Every alternative of `detail` must have a `key` member for this to compile. The explicit
// reference return type matters: a deduced one would return a copy, and the reference handed out
// would dangle.
const std::string& SettingError::key() const {
  return std::visit([](const auto& v) -> const std::string& { return v.key; }, detail);
}

std::string to_string(const SettingError& e) {
  return std::visit(
      base::Overload{
          [](const SettingError::UnknownKey& v) { return fmt::format("`{}` is not a setting this agent understands", v.key); },
          [](const SettingError::Denied& v) { return fmt::format("`{}` cannot be set remotely: {}", v.key, v.reason); },
          [](const SettingError::OutOfRange& v) { return fmt::format("`{}` must be between {} and {}", v.key, v.min, v.max); },
          [](const SettingError::NotAVariant& v) {
            return fmt::format("`{}` must be one of: {}", v.key, fmt::join(v.allowed, ", "));
          },
          [](const SettingError::WrongType& v) { return fmt::format("`{}` expected {}", v.key, v.expected); },
      },
      e.detail);
}

base::Error to_error(const SettingError& e) { return base::Error(to_string(e)); }

std::string_view to_string(Group g) {
  switch (g) {
    case Group::server: return "server";
    case Group::performance: return "performance";
    case Group::memory_kv: return "memory_kv";
    case Group::speculative: return "speculative";
    case Group::tools_chat: return "tools_chat";
    case Group::topology: return "topology";
  }
  // Reached only by a value that matches no enumerator, for example one cast from an integer.
  return "server";
}

base::Result<SettingValue, SettingError> Bound::check(std::string_view key, const SettingValue& value) const {
  const auto& v = value.value;
  return std::visit(
      base::Overload{
          [&](const Int& b) -> base::Result<SettingValue, SettingError> {
            // get_if matches the exact alternative, so a double 3.0 is refused as the wrong type,
            // not rounded.
            if (auto* n = std::get_if<std::int64_t>(&v)) return check_int(key, b.min, b.max, *n);
            return base::fail(wrong_type(key, "a whole number"));
          },
          [&](const IntOrAuto& b) -> base::Result<SettingValue, SettingError> {
            if (auto* n = std::get_if<std::int64_t>(&v)) return check_int(key, b.min, b.max, *n);
            // Only this exact lowercase text passes; "Auto", or a number sent as text such as "8",
            // ends in the wrong-type error.
            if (auto* s = std::get_if<std::string>(&v); s && *s == "auto") return SettingValue{*s};
            return base::fail(wrong_type(key, "`auto` or a whole number"));
          },
          [&](const Float& b) -> base::Result<SettingValue, SettingError> {
            double x;
            // An integer is widened first, so 1 under a bound of 0 to 2 comes back as the double
            // 1.0.
            if (auto* n = std::get_if<std::int64_t>(&v))
              x = static_cast<double>(*n);
            else if (auto* f = std::get_if<double>(&v))
              x = *f;
            else
              return base::fail(wrong_type(key, "a number"));
            // NaN fails both comparisons, so only a finite value inside the limits passes.
            if (!std::isfinite(x) || !(x >= b.min && x <= b.max))
              return base::fail(SettingError{SettingError::OutOfRange{std::string(key), base::floats::display(b.min), base::floats::display(b.max)}});
            return SettingValue{x};
          },
          [&](const Enum& b) -> base::Result<SettingValue, SettingError> {
            // The comparison is case-sensitive. A value that is not text also ends in NotAVariant,
            // so the client sees the allowed choices instead of a type error.
            if (auto* s = std::get_if<std::string>(&v))
              for (const auto& variant : b.variants)
                if (*s == variant) return SettingValue{variant};
            return base::fail(SettingError{SettingError::NotAVariant{std::string(key), b.variants}});
          },
          [&](const auto&) -> base::Result<SettingValue, SettingError> {
            // Toggle and BoolValue both take a boolean, unchanged.
            if (std::holds_alternative<bool>(v)) return value;
            return base::fail(wrong_type(key, "true or false"));
          },
      },
      kind);
}

}  // namespace settings
