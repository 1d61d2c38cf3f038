#pragma once
// The parsed form of a JSON text. Objects keep their members in the order written and keep
// a member that is given twice, because the typed readers must see both to refuse it; the
// kind of each number is kept so that an integer field can refuse 4.0 while a float field
// reads 4 as 4.0.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // a number written with a fraction or an exponent, and -0
  Wide,      // an integer too wide for 64 bits, held as the nearest float
  String,
  Array,
  Object,
};

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  struct WideInt {
    double value;
    friend bool operator==(const WideInt&, const WideInt&) = default;
  };

  // Defined below, once Member is complete: constructing the storage needs both types.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::uint64_t u);
  // A negative value is Signed, any other Unsigned.
  Value(std::int64_t i);
  Value(int i);
  Value(double d);
  Value(WideInt w);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const;

  // Accessors for the kind at hand; calling one for another kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  // Any number as a float.
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The first member of an object with this name, or null when there is none or this is
  // not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // The alternatives stand in the order of Kind.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, WideInt, std::string,
               Array, Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(WideInt w) : v_(w) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// How an unexpected value is named in the invalid-type and invalid-value errors:
// "null", "boolean `true`", "integer `-3`", "floating point `4.0`", "string \"a\"",
// "sequence", "map".
std::string unexpected(const Value& v);
std::string unexpected_unsigned(std::uint64_t u);
std::string unexpected_signed(std::int64_t i);
std::string unexpected_float(double d);
std::string unexpected_string(std::string_view s);

}  // namespace json
