#include "core/scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/yaml/schema.hpp"

namespace scalar {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ScalarValue";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string render_float_full(double v) {
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The decimal point goes after `point` digits (which may be outside the digits).
  long point = static_cast<long>(exponent) + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

base::Result<ScalarValue, yaml::Error> ScalarValue::deserialize(const yaml::Node& node) {
  auto refuse = [&] { return base::fail(yaml::Error{std::string(kNoVariant), "", node.mark}); };
  if (!node.is_scalar()) return refuse();
  auto v = yaml::schema::resolve(node);
  return std::visit(Overloaded{
                        [&](yaml::schema::Null) -> base::Result<ScalarValue, yaml::Error> { return refuse(); },
                        [](bool b) -> base::Result<ScalarValue, yaml::Error> { return Bool(b); },
                        [](std::int64_t i) -> base::Result<ScalarValue, yaml::Error> { return Int(i); },
                        [](std::uint64_t u) -> base::Result<ScalarValue, yaml::Error> {
                          return Float(static_cast<double>(u));
                        },
                        [](double d) -> base::Result<ScalarValue, yaml::Error> { return Float(d); },
                        [](std::string_view s) -> base::Result<ScalarValue, yaml::Error> { return Str(std::string(s)); },
                    },
                    v);
}

ScalarValue ScalarValue::from_text(std::string_view text) {
  auto node = yaml::load(text);
  if (node) {
    auto v = deserialize(*node);
    if (v) return std::move(*v);
  }
  return Str(std::string(text));
}

std::string ScalarValue::render() const {
  return std::visit(Overloaded{
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](double d) {
                          if (std::isnan(d)) return std::string("NaN");
                          if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
                          if (std::fabs(d) < 1e16 && d == std::trunc(d)) {
                            char buf[32];
                            auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1);
                            return std::string(buf, res.ptr);
                          }
                          return render_float_full(d);
                        },
                        [](const std::string& s) { return s; },
                    },
                    value);
}

}  // namespace scalar
