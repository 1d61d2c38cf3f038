/*
 * Builds, queries, compares and names JSON values. Most functions switch on kind(), which is the
 * index of the variant's active alternative, so the kind chosen at construction steers everything
 * later. The unexpected functions turn a value into the wording used in errors.
 */
#include "protocol/json/value.hpp"

#include <fmt/format.h>

#include "base/floats.hpp"
#include "base/text.hpp"

namespace json {

Value::Value(std::int64_t i) {
  // Keeps one kind per integer: 4 becomes Unsigned whether it came in signed or unsigned, so the
  // two compare equal.
  if (i < 0) {
    v_ = i;
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}

bool Value::is_number() const {
  switch (kind()) {
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
    case Kind::Wide:
      return true;
    default:
      return false;
  }
}

double Value::as_double() const {
  switch (kind()) {
    // Integers beyond 2^53 may round: 9007199254740993 gives 9007199254740992.
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Float: return std::get<double>(v_);
    case Kind::Wide: return std::get<WideInt>(v_).value;
    default: return std::get<double>(v_);  // throws: not a number
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const Member& m : as_object()) {
    // The pointer refers into this object, so it dangles once the member list is reallocated or
    // destroyed.
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Kinds are compared before contents, so 4 and 4.0 differ, as do objects whose members are ordered
// differently.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string unexpected_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string unexpected_signed(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string unexpected_float(double d) {
  return fmt::format("floating point `{}`", base::floats::debug(d));
}
std::string unexpected_string(std::string_view s) { return "string " + base::text::debug_str(s); }

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return unexpected_unsigned(v.as_unsigned());
    case Kind::Signed: return unexpected_signed(v.as_signed());
    case Kind::Float:
    // A Wide integer is named as a floating point, since only its nearest double was kept.
    case Kind::Wide: return unexpected_float(v.as_double());
    case Kind::String: return unexpected_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace json
