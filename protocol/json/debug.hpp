/*
 * Turns a value into text by recursion whose path is picked at compile time from the value's type.
 * Scalars, texts and the standard containers are tested first, then a type's own `debug`, and last
 * the shape of its `describe` declaration. Records and tagged variants go through `debug_fields`,
 * which comes back to `append_debug` for each field. Every step appends to the one string that
 * `debug_string` starts empty, and `dbg` defers that work until fmt formats the argument.
 */
#pragma once
// The one-line debug form of declared values, built from the declared names:
// `Name { field: value, … }`, a unit record or variant as its bare name, a variant without
// its enumeration's name, `Some(…)`/`None`, `[a, b]`, `{k: v}`, texts quoted with escapes
// and floats in their debug form. Types whose namespace offers `debug(const T&)` (the
// identifiers) are shown by it.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/floats.hpp"
#include "base/text.hpp"
#include "protocol/json/describe.hpp"

namespace json {
namespace detail {

template <class T>
concept OwnDebug = requires(const T& v) {
  { debug(v) } -> std::convertible_to<std::string>;
};

// Declared ahead because `debug_fields` calls it before its definition, and argument-dependent
// lookup would not find it here for a double or std::string field.
template <class T>
void append_debug(std::string& out, const T& v);

// `obj` is the record itself or the active alternative of a tagged enumeration. Fields a = true
// and b = none under the name P give `P { a: true, b: None }`.
template <class Tuple, class Obj>
void debug_fields(std::string& out, std::string_view name, const Tuple& fields, const Obj& obj) {
  out += name;
  if constexpr (std::tuple_size_v<Tuple> > 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
            append_debug(out, obj.*(f.member))),
           ...);
        },
        fields);
    out += " }";
  }
}

template <class T>
void append_debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char32_t>) {
    base::text::append_debug_char(out, v);
  } else if constexpr (is_integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, double>) {
    out += base::floats::debug(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    base::text::append_debug_str(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      out += "Some(";
      append_debug(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (IsPointer<T>::value) {
    // A value behind a pointer shows as the value itself.
    if (v) {
      append_debug(out, *v);
    } else {
      // Null reads like an empty optional, although a set pointer gets no `Some(…)`.
      out += "None";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, item);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, k);
      out += ": ";
      append_debug(out, item);
    }
    out += '}';
  } else if constexpr (OwnDebug<T>) {
    out += debug(v);
  } else if constexpr (shape_of<T>() == Shape::Record) {
    const auto& d = decl<T>();
    debug_fields(out, d.name, d.fields, v);
  } else if constexpr (shape_of<T>() == Shape::Tagged) {
    const auto& d = decl<T>();
    const auto& var = v.*(d.member);
    // The `return` leaves only the lambda for that index. The test must come first, since
    // `std::get` throws for an inactive alternative.
    for_index<std::decay_t<decltype(d)>::size>([&](auto I) {
      if (var.index() != I) return;
      const auto& vd = std::get<I>(d.variants);
      debug_fields(out, vd.name, vd.fields, std::get<I>(var));
    });
  } else if constexpr (shape_of<T>() == Shape::Names) {
    for (const auto& n : decl<T>().entries) {
      // The first entry with an equal value wins; a value no entry lists shows as `?`.
      if (n.value == v) {
        out += n.name;
        return;
      }
    }
    out += "?";
  } else if constexpr (shape_of<T>() == Shape::Untagged) {
    const auto& d = decl<T>();
    const auto& var = v.*(d.member);
    for_index<std::tuple_size_v<decltype(d.variants)>>([&](auto I) {
      if (var.index() != I) return;
      // An untagged value holding the bool alternative declared as "Bool" shows as `Bool(true)`.
      out += std::get<I>(d.variants).name;
      out += '(';
      append_debug(out, std::get<I>(var));
      out += ')';
    });
  } else if constexpr (shape_of<T>() == Shape::Text) {
    const auto& d = decl<T>();
    out += d.name;
    out += '(';
    base::text::append_debug_str(out, d.print(v));
    out += ')';
  } else if constexpr (shape_of<T>() == Shape::Custom) {
    decl<T>().show(out, v);
  } else {
    // The condition depends on T, so it fails only when a type that reaches this branch is
    // instantiated.
    static_assert(sizeof(T) == 0, "this type has no debug form: declare describe(json::Tag<T>)");
  }
}

}  // namespace detail

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  detail::append_debug(out, v);
  return out;
}

// For a "{}" placeholder: fmt::format("got {}", json::dbg(frame)).
template <class T>
struct Dbg {
  // A reference, so the value must outlive the wrapper: a temporary lasts through the enclosing
  // format call but not in a stored Dbg.
  const T& value;
};
template <class T>
Dbg<T> dbg(const T& v) {
  return {v};
}

}  // namespace json

// Inheriting the string_view formatter brings its parsing, so width and alignment apply to the
// whole debug text.
template <class T>
struct fmt::formatter<json::Dbg<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const json::Dbg<T>& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(json::debug_string(d.value), ctx);
  }
};
