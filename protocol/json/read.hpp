#pragma once
// Typed reading, driven by the declarations of describe.hpp, in the two situations a
// message meets: directly from the text (errors carry their position; a record's surplus
// array elements are "trailing characters"), and from an already parsed value (no
// positions; surplus elements are an invalid length; a tag may be a variant index).
// An internally tagged enumeration is always taken in whole first and its variant read
// from the held members, as is an untagged one.

#include <cstddef>
#include <limits>
#include <vector>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "protocol/json/cursor.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/value.hpp"

namespace json {
namespace detail {

template <class T>
base::Result<T, Error> read_text(Cursor& c);
template <class T>
base::Result<T, Error> read_value(const Value& v);

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The members a variant's or a flattened field's reader takes, in their order.
using Held = std::vector<const Member*>;

inline const Member& deref(const Member& m) { return m; }
inline const Member& deref(const Member* m) { return *m; }

inline std::string record_label(std::string_view name) { return "struct " + std::string(name); }
inline std::string variant_label(std::string_view type, std::string_view variant) {
  return "struct variant " + std::string(type) + "::" + std::string(variant);
}

template <class Tuple>
struct SlotsOf;
template <class... F>
struct SlotsOf<std::tuple<F...>> {
  using type = std::tuple<std::optional<typename F::Type>...>;
};

// ---- fields of records and struct variants ---------------------------------------------

template <class D>
std::size_t field_index(const D& d, std::string_view key) {
  std::size_t found = kNone;
  for_index<D::size>([&](auto I) {
    const auto& f = std::get<I>(d.fields);
    if constexpr (!std::decay_t<decltype(f)>::flat) {
      if (found == kNone && f.name == key) found = I;
    }
  });
  return found;
}

template <class D, class Slots>
bool slot_filled(const Slots& slots, std::size_t i) {
  bool filled = false;
  with_index<D::size>(i, [&](auto I) { filled = std::get<I>(slots).has_value(); });
  return filled;
}

template <class D>
std::string_view field_name(const D& d, std::size_t i) {
  std::string_view n;
  with_index<D::size>(i, [&](auto I) { n = std::get<I>(d.fields).name; });
  return n;
}

template <class T, class M, bool D, bool Flat>
M default_of(const Field<T, M, D, Flat>& f) {
  if (f.fallback) return *f.fallback;
  if constexpr (std::is_default_constructible_v<T>) {
    return T{}.*(f.member);
  } else if constexpr (std::is_default_constructible_v<M>) {
    return M{};
  } else {
    return *f.fallback;  // a default given with default_to is always there
  }
}

template <class D, class Slots>
typename D::Type build(const D& d, Slots& slots) {
  using T = typename D::Type;
  if constexpr (std::is_default_constructible_v<T>) {
    T t{};
    for_index<D::size>([&](auto I) { t.*(std::get<I>(d.fields).member) = std::move(*std::get<I>(slots)); });
    return t;
  } else {
    return std::apply([](auto&... s) { return T{std::move(*s)...}; }, slots);
  }
}

template <class T, class Range>
base::Result<T, Error> read_flat(const Range& held);

// After an object's members: absent fields take none or their default, or the first
// absent required one in declaration order is refused; a flattened field is read from
// the members no other field claimed.
template <class D, class Slots, class Range>
base::Result<typename D::Type, Error> finish_fields(const D& d, Slots& slots, const Range& held) {
  std::optional<Error> err;
  for_index<D::size>([&](auto I) {
    auto& slot = std::get<I>(slots);
    const auto& f = std::get<I>(d.fields);
    using F = std::decay_t<decltype(f)>;
    using M = typename F::Type;
    if (err || slot) return;
    if constexpr (F::flat) {
      auto r = read_flat<M>(held);
      if (!r) {
        err = std::move(r).error();
      } else {
        slot.emplace(std::move(r).value());
      }
    } else if constexpr (F::has_default) {
      slot.emplace(default_of(f));
    } else if constexpr (IsOptional<M>::value) {
      slot.emplace();
    } else {
      err = missing_field(f.name);
    }
  });
  if (err) return base::fail(std::move(*err));
  return build(d, slots);
}

template <class D>
constexpr bool has_flat = HasFlat<std::decay_t<decltype(std::declval<const D&>().fields)>>::value;

// Reads field i of `slots` with `reader(type tag)`, which returns a Result of the type.
template <class D, class Slots, class Reader>
bool read_slot(const D& d, Slots& slots, std::size_t i, Error& e, Reader&& reader) {
  bool ok = true;
  with_index<D::size>(i, [&](auto I) {
    using M = typename std::tuple_element_t<I, std::decay_t<decltype(d.fields)>>::Type;
    auto r = reader(Tag<M>{});
    if (!r) {
      e = std::move(r).error();
      ok = false;
    } else {
      std::get<I>(slots).emplace(std::move(*r));
    }
  });
  return ok;
}

// An element missing from the array form: its default, or the invalid-length error.
template <class F, class Slot>
bool absent_element(const F& f, Slot& slot, std::size_t i, std::size_t n, const std::string& label,
                    Error& e) {
  if constexpr (F::has_default) {
    slot.emplace(default_of(f));
    return true;
  } else {
    e = invalid_length(i, with_elements(label, n));
    return false;
  }
}

template <class D>
base::Result<typename D::Type, Error> fields_map_text(const D& d, Cursor& c) {
  typename SlotsOf<std::decay_t<decltype(d.fields)>>::type slots;
  bool first = true;
  std::string key;
  Error e;
  Object held;
  for (;;) {
    int k = c.next_key(first, key, e);
    if (k < 0) return base::fail(std::move(e));
    if (k == 0) break;
    std::size_t i = field_index(d, key);
    if (i != kNone && slot_filled<D>(slots, i)) return base::fail(duplicate_field(field_name(d, i)));
    if (!c.colon(e)) return base::fail(std::move(e));
    if (i == kNone) {
      if constexpr (has_flat<D>) {
        held.push_back(Member{std::move(key), Value()});
        if (!c.parse_value(held.back().value, e)) return base::fail(std::move(e));
      } else if (!c.skip_value(e)) {
        return base::fail(std::move(e));
      }
      continue;
    }
    if (!read_slot(d, slots, i, e, [&](auto tag) { return read_text<typename decltype(tag)::type>(c); }))
      return base::fail(std::move(e));
  }
  return finish_fields(d, slots, held);
}

template <class D>
base::Result<typename D::Type, Error> fields_seq_text(const D& d, Cursor& c, const std::string& label) {
  typename SlotsOf<std::decay_t<decltype(d.fields)>>::type slots;
  bool first = true;
  bool ended = false;
  bool ok = true;
  Error e;
  for_index<D::size>([&](auto I) {
    if (!ok) return;
    const auto& f = std::get<I>(d.fields);
    using M = typename std::decay_t<decltype(f)>::Type;
    if (!ended) {
      int k = c.next_element(first, e);
      if (k < 0) {
        ok = false;
        return;
      }
      if (k == 1) {
        auto r = read_text<M>(c);
        if (!r) {
          e = std::move(r).error();
          ok = false;
        } else {
          std::get<I>(slots).emplace(std::move(*r));
        }
        return;
      }
      ended = true;
    }
    ok = absent_element(f, std::get<I>(slots), I, D::size, label, e);
  });
  if (!ok) return base::fail(std::move(e));
  return build(d, slots);
}

template <class D, class Range>
base::Result<typename D::Type, Error> fields_map_value(const D& d, const Range& members) {
  typename SlotsOf<std::decay_t<decltype(d.fields)>>::type slots;
  Error e;
  Held held;
  for (const auto& item : members) {
    const Member& m = deref(item);
    std::size_t i = field_index(d, m.key);
    if (i == kNone) {
      if constexpr (has_flat<D>) held.push_back(&m);
      continue;
    }
    if (slot_filled<D>(slots, i)) return base::fail(duplicate_field(field_name(d, i)));
    if (!read_slot(d, slots, i, e, [&](auto tag) { return read_value<typename decltype(tag)::type>(m.value); }))
      return base::fail(std::move(e));
  }
  return finish_fields(d, slots, held);
}

template <class D>
base::Result<typename D::Type, Error> fields_seq_value(const D& d, std::span<const Value> items,
                                                       const std::string& label) {
  typename SlotsOf<std::decay_t<decltype(d.fields)>>::type slots;
  std::size_t pos = 0;
  bool ok = true;
  Error e;
  for_index<D::size>([&](auto I) {
    if (!ok) return;
    const auto& f = std::get<I>(d.fields);
    using M = typename std::decay_t<decltype(f)>::Type;
    if (pos < items.size()) {
      auto r = read_value<M>(items[pos++]);
      if (!r) {
        e = std::move(r).error();
        ok = false;
      } else {
        std::get<I>(slots).emplace(std::move(*r));
      }
      return;
    }
    ok = absent_element(f, std::get<I>(slots), I, D::size, label, e);
  });
  if (!ok) return base::fail(std::move(e));
  if (pos < items.size()) return base::fail(invalid_length(items.size(), elements_in_sequence(pos)));
  return build(d, slots);
}

// ---- records ---------------------------------------------------------------------------

template <class T>
base::Result<T, Error> record_text(Cursor& c) {
  const auto& d = decl<T>();
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '{' && (ch != '[' || has_flat<std::decay_t<decltype(d)>>))
    return base::fail(c.invalid_type_here(record_label(d.name)));
  Error e;
  if (!c.enter(e)) return base::fail(std::move(e));
  c.eat();
  base::Result<T, Error> r = base::fail(Error{});
  if constexpr (has_flat<std::decay_t<decltype(d)>>) {
    r = fields_map_text(d, c);
  } else {
    r = ch == '{' ? fields_map_text(d, c) : fields_seq_text(d, c, record_label(d.name));
  }
  c.leave();
  if (ch == '{') {
    if (r) {
      c.eat();  // the closing brace the members stopped at
    } else {
      c.end_map_after_error();
    }
  } else if (r) {
    if (!c.end_seq(e)) return base::fail(std::move(e));
  } else {
    c.end_seq_after_error();
  }
  if (!r) {
    Error err = std::move(r).error();
    c.fix(err);
    return base::fail(std::move(err));
  }
  return r;
}

template <class T>
base::Result<T, Error> record_value(const Value& v) {
  const auto& d = decl<T>();
  switch (v.kind()) {
    case Kind::Object: return fields_map_value(d, v.as_object());
    case Kind::Array:
      if constexpr (!has_flat<std::decay_t<decltype(d)>>) return fields_seq_value(d, v.as_array(), record_label(d.name));
      [[fallthrough]];
    default: return base::fail(invalid_type(unexpected(v), record_label(d.name)));
  }
}

// ---- internally tagged enumerations ---------------------------------------------------

template <class D>
base::Result<std::size_t, Error> variant_by_name(const D& d, std::string_view name) {
  for (std::size_t i = 0; i < D::size; ++i) {
    if (d.json_names[i] == name) return i;
  }
  return base::fail(unknown_variant(name, d.json_names));
}

// The tag's value read from the text: a string naming a variant.
template <class D>
base::Result<std::size_t, Error> variant_text(const D& d, Cursor& c) {
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '"') return base::fail(c.invalid_type_here("variant identifier"));
  c.eat();
  std::string s;
  Error e;
  if (!c.parse_string(s, e)) return base::fail(std::move(e));
  auto r = variant_by_name(d, s);
  if (!r) {
    Error err = std::move(r).error();
    c.fix(err);
    return base::fail(std::move(err));
  }
  return r;
}

// The tag's value from a parsed value: a name, or the variant's index.
template <class D>
base::Result<std::size_t, Error> variant_value(const D& d, const Value& v) {
  if (v.kind() == Kind::String) return variant_by_name(d, v.as_string());
  if (v.kind() == Kind::Unsigned) {
    if (v.as_unsigned() < D::size) return static_cast<std::size_t>(v.as_unsigned());
    return base::fail(invalid_value(unexpected(v), "variant index 0 <= i < " + std::to_string(D::size)));
  }
  return base::fail(invalid_type(unexpected(v), "variant identifier"));
}

// The variant's fields from the held members (object form) or elements (array form).
template <class T, class Range>
base::Result<T, Error> variant_fields(std::size_t index, const Range* members, std::span<const Value> items) {
  const auto& d = decl<T>();
  std::optional<base::Result<T, Error>> out;
  with_index<std::decay_t<decltype(d)>::size>(index, [&](auto I) {
    const auto& vd = std::get<I>(d.variants);
    using VD = std::decay_t<decltype(vd)>;
    using A = typename VD::Type;
    auto wrap = [&](A&& a) -> T {
      using V = std::decay_t<decltype(std::declval<T&>().*(d.member))>;
      if constexpr (std::is_default_constructible_v<T>) {
        T t{};
        t.*(d.member) = V(std::in_place_index<I>, std::move(a));
        return t;
      } else {
        return T{V(std::in_place_index<I>, std::move(a))};
      }
    };
    base::Result<A, Error> r = base::fail(Error{});
    if constexpr (VD::size == 0) {
      // A variant without fields ignores the held members but takes no surplus element.
      if (!members && !items.empty()) {
        r = base::fail(invalid_length(items.size(), elements_in_sequence(0)));
      } else {
        r = A{};
      }
    } else if (members) {
      r = fields_map_value(vd, *members);
    } else if constexpr (has_flat<VD>) {
      r = base::fail(invalid_type("sequence", variant_label(d.name, vd.name)));
    } else {
      r = fields_seq_value(vd, items, variant_label(d.name, vd.name));
    }
    if (r) {
      out.emplace(wrap(std::move(r).value()));
    } else {
      out.emplace(base::fail(std::move(r).error()));
    }
  });
  return std::move(*out);
}

template <class T>
base::Result<T, Error> tagged_text(Cursor& c) {
  const auto& d = decl<T>();
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  std::string label = "internally tagged enum " + std::string(d.name);
  if (ch != '{' && ch != '[') return base::fail(c.invalid_type_here(label));
  Error e;
  if (!c.enter(e)) return base::fail(std::move(e));
  c.eat();
  std::optional<std::size_t> variant;
  Object held;
  Array rest;
  bool ok = true;
  bool first = true;
  if (ch == '{') {
    std::string key;
    for (;;) {
      int k = c.next_key(first, key, e);
      if (k < 0) return base::fail(std::move(e));
      if (k == 0) break;
      if (key == d.tag) {
        if (variant) {
          e = duplicate_field(d.tag);
          ok = false;
          break;
        }
        if (!c.colon(e)) return base::fail(std::move(e));
        auto r = variant_text(d, c);
        if (!r) {
          e = std::move(r).error();
          ok = false;
          break;
        }
        variant = *r;
        continue;
      }
      if (!c.colon(e)) return base::fail(std::move(e));
      held.push_back(Member{std::move(key), Value()});
      if (!c.parse_value(held.back().value, e)) return base::fail(std::move(e));
    }
    c.leave();
    if (ok && !variant) {
      e = missing_field(d.tag);
      ok = false;
    }
    if (ok) {
      c.eat();
    } else {
      c.end_map_after_error();
    }
  } else {
    int k = c.next_element(first, e);
    if (k < 0) return base::fail(std::move(e));
    if (k == 0) {
      e = missing_field(d.tag);
      ok = false;
    } else {
      auto r = variant_text(d, c);
      if (!r) {
        e = std::move(r).error();
        ok = false;
      } else {
        variant = *r;
        for (;;) {
          k = c.next_element(first, e);
          if (k < 0) return base::fail(std::move(e));
          if (k == 0) break;
          rest.emplace_back();
          if (!c.parse_value(rest.back(), e)) return base::fail(std::move(e));
        }
      }
    }
    c.leave();
    if (ok) {
      c.eat();
    } else {
      c.end_seq_after_error();
    }
  }
  if (!ok) {
    c.fix(e);
    return base::fail(std::move(e));
  }
  // The variant's own fields are read from the held values, after the text: their errors
  // have no position of their own. They are read through pointers, as from a parsed value,
  // so that both readers share one instance of every variant's field reader.
  if (ch == '{') {
    Held members;
    members.reserve(held.size());
    for (const Member& m : held) members.push_back(&m);
    return variant_fields<T>(*variant, &members, {});
  }
  return variant_fields<T, Held>(*variant, nullptr, rest);
}

// An internally tagged value from the members of an object (or the members a flattened
// field was left with).
template <class T, class Range>
base::Result<T, Error> tagged_members(const Range& members) {
  const auto& d = decl<T>();
  std::optional<std::size_t> variant;
  Held held;
  for (const auto& item : members) {
    const Member& m = deref(item);
    if (m.key != d.tag) {
      held.push_back(&m);
      continue;
    }
    if (variant) return base::fail(duplicate_field(d.tag));
    auto r = variant_value(d, m.value);
    if (!r) return base::fail(std::move(r).error());
    variant = *r;
  }
  if (!variant) return base::fail(missing_field(d.tag));
  return variant_fields<T>(*variant, &held, {});
}

template <class T>
base::Result<T, Error> tagged_value(const Value& v) {
  const auto& d = decl<T>();
  if (v.kind() == Kind::Object) return tagged_members<T>(v.as_object());
  if (v.kind() == Kind::Array) {
    const Array& a = v.as_array();
    if (a.empty()) return base::fail(missing_field(d.tag));
    auto r = variant_value(d, a[0]);
    if (!r) return base::fail(std::move(r).error());
    return variant_fields<T, Held>(*r, nullptr, std::span<const Value>(a).subspan(1));
  }
  return base::fail(invalid_type(unexpected(v), "internally tagged enum " + std::string(d.name)));
}

template <class T, class Range>
base::Result<T, Error> read_flat(const Range& held) {
  if constexpr (shape_of<T>() == Shape::Tagged) {
    return tagged_members<T>(held);
  } else {
    static_assert(shape_of<T>() == Shape::Record, "a flattened field holds a tagged enumeration or a record");
    return fields_map_value(decl<T>(), held);
  }
}

// ---- plain-name enumerations ----------------------------------------------------------

template <class E>
base::Result<E, Error> name_lookup(std::string_view s) {
  const auto& d = decl<E>();
  for (const auto& n : d.entries) {
    if (n.json_name == s) return n.value;
  }
  return base::fail(unknown_variant(s, d.json_names));
}

template <class E>
base::Result<E, Error> names_text(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch == '"') {
    c.eat();
    std::string s;
    Error e;
    if (!c.parse_string(s, e)) return base::fail(std::move(e));
    auto r = name_lookup<E>(s);
    if (!r) {
      Error err = std::move(r).error();
      c.fix(err);
      return base::fail(std::move(err));
    }
    return r;
  }
  if (ch != '{') return base::fail(c.peek_error(Syntax::ExpectedValue));
  // The one-member object form: {"name": null}.
  Error e;
  if (!c.enter(e)) return base::fail(std::move(e));
  c.eat();
  ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '"') return base::fail(c.invalid_type_here("variant identifier"));
  c.eat();
  std::string s;
  if (!c.parse_string(s, e)) return base::fail(std::move(e));
  auto r = name_lookup<E>(s);
  if (!r) {
    Error err = std::move(r).error();
    c.fix(err);
    return base::fail(std::move(err));
  }
  if (!c.colon(e)) return base::fail(std::move(e));
  ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != 'n') return base::fail(c.invalid_type_here("unit"));
  c.eat();
  if (!c.parse_ident("ull", e)) return base::fail(std::move(e));
  c.leave();
  ch = c.peek_ws();
  if (ch == '}') {
    c.eat();
    return r;
  }
  return base::fail(c.error(ch == -1 ? Syntax::EofObject : Syntax::ExpectedValue));
}

template <class E>
base::Result<E, Error> names_value(const Value& v) {
  if (v.kind() == Kind::String) return name_lookup<E>(v.as_string());
  if (v.kind() != Kind::Object) return base::fail(invalid_type(unexpected(v), "string or map"));
  const Object& o = v.as_object();
  if (o.size() != 1) return base::fail(invalid_value("map", "map with a single key"));
  auto r = name_lookup<E>(o[0].key);
  if (!r) return r;
  const Value& unit = o[0].value;
  if (unit.is_null() || (unit.kind() == Kind::Object && unit.as_object().empty())) return r;
  return base::fail(invalid_type(unexpected(unit), "unit"));
}

// ---- untagged enumerations ------------------------------------------------------------

template <class T>
base::Result<T, Error> untagged_value(const Value& v) {
  const auto& d = decl<T>();
  using D = std::decay_t<decltype(d)>;
  using Var = std::decay_t<decltype(std::declval<T&>().*(d.member))>;
  std::optional<T> out;
  for_index<std::tuple_size_v<decltype(D::variants)>>([&](auto I) {
    if (out) return;
    using X = typename std::tuple_element_t<I, decltype(D::variants)>::Type;
    auto r = read_value<X>(v);
    if (!r) return;
    if constexpr (std::is_default_constructible_v<T>) {
      T t{};
      t.*(d.member) = Var(std::in_place_index<I>, std::move(r).value());
      out.emplace(std::move(t));
    } else {
      out.emplace(T{Var(std::in_place_index<I>, std::move(r).value())});
    }
  });
  if (!out) return base::fail(custom("data did not match any variant of untagged enum " + std::string(d.name)));
  return std::move(*out);
}

template <class T>
base::Result<T, Error> untagged_text(Cursor& c) {
  Value v;
  Error e;
  if (!c.parse_value(v, e)) return base::fail(std::move(e));
  return untagged_value<T>(v);
}

// ---- types with a text form -----------------------------------------------------------

template <class R>
concept Fallible = requires(const R& r) {
  r.ok();
  r.error();
};

// The parser's own error text is the whole error. A parser that returns the value itself
// accepts every text.
template <class T>
base::Result<T, Error> text_parse(std::string_view s) {
  auto r = decl<T>().parse(s);
  if constexpr (Fallible<decltype(r)>) {
    if (!r) return base::fail(custom(std::string(to_string(r.error()))));
    return std::move(r).value();
  } else {
    return T(std::move(r));
  }
}

// ---- scalars and containers -----------------------------------------------------------

template <class I>
base::Result<I, Error> integer_from(const Value& v) {
  constexpr std::string_view want = integer_name<I>();
  switch (v.kind()) {
    case Kind::Unsigned: {
      std::uint64_t u = v.as_unsigned();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
      return base::fail(invalid_value(unexpected(v), want));
    }
    case Kind::Signed: {
      std::int64_t i = v.as_signed();
      if constexpr (std::is_signed_v<I>) {
        if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(i);
      }
      return base::fail(invalid_value(unexpected(v), want));
    }
    default:
      return base::fail(invalid_type(unexpected(v), want));
  }
}

// A scalar read from the text: the cursor at its first byte, whitespace skipped.
template <class T, class Convert>
base::Result<T, Error> number_text(Cursor& c, std::string_view want, Convert&& convert) {
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '-' && !(ch >= '0' && ch <= '9')) return base::fail(c.invalid_type_here(want));
  Value v;
  Error e;
  if (!c.parse_number(v, e)) return base::fail(std::move(e));
  base::Result<T, Error> r = convert(v);
  if (!r) {
    Error err = std::move(r).error();
    c.fix(err);
    return base::fail(std::move(err));
  }
  return r;
}

inline base::Result<bool, Error> bool_text(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  Error e;
  if (ch == 't' || ch == 'f') {
    c.eat();
    if (!c.parse_ident(ch == 't' ? "rue" : "alse", e)) return base::fail(std::move(e));
    return ch == 't';
  }
  return base::fail(c.invalid_type_here("a boolean"));
}

inline base::Result<std::string, Error> string_text(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '"') return base::fail(c.invalid_type_here("a string"));
  c.eat();
  std::string s;
  Error e;
  if (!c.parse_string(s, e)) return base::fail(std::move(e));
  return s;
}

template <class K>
base::Result<K, Error> key_from(std::string&& s) {
  if constexpr (std::is_same_v<K, std::string>) {
    return std::move(s);
  } else {
    static_assert(shape_of<K>() == Shape::Text, "map keys are texts or types with a text form");
    return text_parse<K>(s);
  }
}

template <class V>
base::Result<V, Error> vector_text(Cursor& c) {
  using U = typename V::value_type;
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '[') return base::fail(c.invalid_type_here("a sequence"));
  Error e;
  if (!c.enter(e)) return base::fail(std::move(e));
  c.eat();
  V out;
  bool first = true;
  for (;;) {
    int k = c.next_element(first, e);
    if (k < 0) return base::fail(std::move(e));
    if (k == 0) break;
    auto r = read_text<U>(c);
    if (!r) {
      Error err = std::move(r).error();
      c.end_seq_after_error();
      c.fix(err);
      return base::fail(std::move(err));
    }
    out.push_back(std::move(r).value());
  }
  c.leave();
  c.eat();
  return out;
}

template <class M>
base::Result<M, Error> map_text(Cursor& c) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  int ch = c.peek_ws();
  if (ch == -1) return base::fail(c.peek_error(Syntax::EofValue));
  if (ch != '{') return base::fail(c.invalid_type_here("a map"));
  Error e;
  if (!c.enter(e)) return base::fail(std::move(e));
  c.eat();
  M out;
  bool first = true;
  std::string key;
  for (;;) {
    int k = c.next_key(first, key, e);
    if (k < 0) return base::fail(std::move(e));
    if (k == 0) break;
    auto kr = key_from<K>(std::move(key));
    if (!kr) {
      Error err = std::move(kr).error();
      c.end_map_after_error();
      c.fix(err);
      return base::fail(std::move(err));
    }
    if (!c.colon(e)) return base::fail(std::move(e));
    auto r = read_text<V>(c);
    if (!r) {
      Error err = std::move(r).error();
      c.end_map_after_error();
      c.fix(err);
      return base::fail(std::move(err));
    }
    out.insert_or_assign(std::move(kr).value(), std::move(r).value());
  }
  c.leave();
  c.eat();
  return out;
}

template <class T>
base::Result<T, Error> read_text(Cursor& c) {
  if constexpr (std::is_same_v<T, bool>) {
    return bool_text(c);
  } else if constexpr (is_integer<T>) {
    return number_text<T>(c, integer_name<T>(), [](const Value& v) { return integer_from<T>(v); });
  } else if constexpr (std::is_same_v<T, double>) {
    return number_text<T>(c, "f64", [](const Value& v) -> base::Result<double, Error> { return v.as_double(); });
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_text(c);
  } else if constexpr (IsOptional<T>::value) {
    if (c.peek_ws() == 'n') {
      c.eat();
      Error e;
      if (!c.parse_ident("ull", e)) return base::fail(std::move(e));
      return T{};
    }
    auto r = read_text<typename T::value_type>(c);
    if (!r) return base::fail(std::move(r).error());
    return T{std::move(r).value()};
  } else if constexpr (IsPointer<T>::value) {
    auto r = read_text<typename T::element_type>(c);
    if (!r) return base::fail(std::move(r).error());
    return T(new typename T::element_type(std::move(r).value()));
  } else if constexpr (IsVector<T>::value) {
    return vector_text<T>(c);
  } else if constexpr (IsMap<T>::value) {
    return map_text<T>(c);
  } else if constexpr (shape_of<T>() == Shape::Record) {
    return record_text<T>(c);
  } else if constexpr (shape_of<T>() == Shape::Tagged) {
    return tagged_text<T>(c);
  } else if constexpr (shape_of<T>() == Shape::Names) {
    return names_text<T>(c);
  } else if constexpr (shape_of<T>() == Shape::Untagged) {
    return untagged_text<T>(c);
  } else if constexpr (shape_of<T>() == Shape::Text) {
    auto s = string_text(c);
    if (!s) return base::fail(std::move(s).error());
    return text_parse<T>(*s);
  } else if constexpr (shape_of<T>() == Shape::Custom) {
    Value v;
    Error e;
    if (!c.parse_value(v, e)) return base::fail(std::move(e));
    return decl<T>().read(v);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON declaration: declare describe(json::Tag<T>)");
  }
}

template <class T>
base::Result<T, Error> read_value(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == Kind::Bool) return v.as_bool();
    return base::fail(invalid_type(unexpected(v), "a boolean"));
  } else if constexpr (is_integer<T>) {
    return integer_from<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.as_double();
    return base::fail(invalid_type(unexpected(v), "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == Kind::String) return v.as_string();
    return base::fail(invalid_type(unexpected(v), "a string"));
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return T{};
    auto r = read_value<typename T::value_type>(v);
    if (!r) return base::fail(std::move(r).error());
    return T{std::move(r).value()};
  } else if constexpr (IsPointer<T>::value) {
    auto r = read_value<typename T::element_type>(v);
    if (!r) return base::fail(std::move(r).error());
    return T(new typename T::element_type(std::move(r).value()));
  } else if constexpr (IsVector<T>::value) {
    if (v.kind() != Kind::Array) return base::fail(invalid_type(unexpected(v), "a sequence"));
    T out;
    out.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
      auto r = read_value<typename T::value_type>(item);
      if (!r) return base::fail(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  } else if constexpr (IsMap<T>::value) {
    if (v.kind() != Kind::Object) return base::fail(invalid_type(unexpected(v), "a map"));
    T out;
    for (const Member& m : v.as_object()) {
      auto k = key_from<typename T::key_type>(std::string(m.key));
      if (!k) return base::fail(std::move(k).error());
      auto r = read_value<typename T::mapped_type>(m.value);
      if (!r) return base::fail(std::move(r).error());
      out.insert_or_assign(std::move(k).value(), std::move(r).value());
    }
    return out;
  } else if constexpr (shape_of<T>() == Shape::Record) {
    return record_value<T>(v);
  } else if constexpr (shape_of<T>() == Shape::Tagged) {
    return tagged_value<T>(v);
  } else if constexpr (shape_of<T>() == Shape::Names) {
    return names_value<T>(v);
  } else if constexpr (shape_of<T>() == Shape::Untagged) {
    return untagged_value<T>(v);
  } else if constexpr (shape_of<T>() == Shape::Text) {
    if (v.kind() != Kind::String) return base::fail(invalid_type(unexpected(v), "a string"));
    return text_parse<T>(v.as_string());
  } else if constexpr (shape_of<T>() == Shape::Custom) {
    return decl<T>().read(v);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON declaration: declare describe(json::Tag<T>)");
  }
}

}  // namespace detail

// A whole message from text: one value of T, then nothing but whitespace.
template <class T>
base::Result<T, Error> from_text(std::string_view text) {
  Cursor c(text);
  auto r = detail::read_text<T>(c);
  if (!r) return base::fail(c.finish(std::move(r).error()));
  Error e;
  if (!c.end(e)) return base::fail(c.finish(std::move(e)));
  return r;
}

// A whole message from bytes (a peer frame body); text that is not UTF-8 is refused.
template <class T>
base::Result<T, Error> from_bytes(std::span<const std::byte> bytes) {
  return from_text<T>(as_text(bytes));
}

// A value of T from an already parsed value.
template <class T>
base::Result<T, Error> from_value(const Value& v) {
  return detail::read_value<T>(v);
}

}  // namespace json
