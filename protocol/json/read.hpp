#pragma once
// Typed reading, driven by the declarations of describe.hpp, in the two situations a
// message meets: directly from the text (errors carry their position; a record's surplus
// array elements are "trailing characters"), and from an already parsed value (no
// positions; surplus elements are an invalid length; a tag may be a variant index).
// An internally tagged enumeration is always taken in whole first and its variant read
// from the held members, as is an untagged one.
//
// The walk over a record's or variant's members, the matching of names, the duplicate,
// missing and absent fields, and the tags of tagged enumerations are one compiled code
// (read.cpp) for every type: a type brings only a table of its fields, each with a reader
// of the field's type into a slot, and the construction from the filled slots. Expanded per
// type and per field, that walk was most of the code, and of the compile time, of every
// source reading a big message.

#include <array>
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
// The members the text reader parsed, as the readers of a parsed value take them.
inline Held held_of(const Object& members) {
  Held out;
  out.reserve(members.size());
  for (const Member& m : members) out.push_back(&m);
  return out;
}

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

// A field as the shared walk sees it. A slot is the std::optional of the field's type.
struct FieldOps {
  std::string_view name;
  bool flat;
  bool has_default;
  bool optional;
  // The reader of the situation the table serves (the other is null).
  bool (*text)(Cursor& c, void* slot, Error& e);
  bool (*value)(const Value& v, void* slot, Error& e);
  // An absent field's value: read from the members no other field claimed (flattened), its
  // default, or none.
  bool (*absent)(const void* field, const Held& held, void* slot, Error& e);
  const void* field;
};

struct FieldTable {
  std::span<const FieldOps> ops;
  bool has_flat;
};

// The slots being filled, and which of them a member has filled.
struct SlotRefs {
  void* const* at;
  bool* filled;
};

// The walks of read.cpp: false with `e` set on the first error.
bool read_map_text(const FieldTable& t, SlotRefs s, Cursor& c, Error& e);
bool read_seq_text(const FieldTable& t, SlotRefs s, Cursor& c, const std::string& label, Error& e);
bool read_map_value(const FieldTable& t, SlotRefs s, std::span<const Member> members, Error& e);
bool read_map_value(const FieldTable& t, SlotRefs s, std::span<const Member* const> members, Error& e);
bool read_seq_value(const FieldTable& t, SlotRefs s, std::span<const Value> items, const std::string& label,
                    Error& e);
// A whole record from the text: its braces or brackets, and the offset of its errors.
bool read_record_text(const FieldTable& t, SlotRefs s, Cursor& c, std::string_view name, Error& e);
bool read_record_value(const FieldTable& t, SlotRefs s, const Value& v, std::string_view name, Error& e);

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

template <class D>
constexpr bool has_flat = HasFlat<std::decay_t<decltype(std::declval<const D&>().fields)>>::value;

// A field's value into its slot, or its error into `e`.
template <class M>
bool fill(base::Result<M, Error>&& r, void* slot, Error& e) {
  if (!r) {
    e = std::move(r).error();
    return false;
  }
  static_cast<std::optional<M>*>(slot)->emplace(std::move(r).value());
  return true;
}

// One per field type, shared by every field of that type.
template <class M>
bool text_into(Cursor& c, void* slot, Error& e) {
  return fill(read_text<M>(c), slot, e);
}
template <class M>
bool value_into(const Value& v, void* slot, Error& e) {
  return fill(read_value<M>(v), slot, e);
}

template <class F>
bool absent_into(const void* field, const Held& held, void* slot, Error& e) {
  using M = typename F::Type;
  auto& s = *static_cast<std::optional<M>*>(slot);
  if constexpr (F::flat) {
    auto r = read_flat<M>(held);
    if (!r) {
      e = std::move(r).error();
      return false;
    }
    s.emplace(std::move(r).value());
  } else if constexpr (F::has_default) {
    s.emplace(default_of(*static_cast<const F*>(field)));
  } else if constexpr (IsOptional<M>::value) {
    s.emplace();
  }
  return true;
}

template <bool Text, class F>
FieldOps field_ops(const F& f) {
  using M = typename F::Type;
  bool (*text)(Cursor&, void*, Error&) = nullptr;
  bool (*value)(const Value&, void*, Error&) = nullptr;
  if constexpr (Text) {
    text = &text_into<M>;
  } else {
    value = &value_into<M>;
  }
  bool (*absent)(const void*, const Held&, void*, Error&) = nullptr;
  if constexpr (F::flat || F::has_default || IsOptional<M>::value) absent = &absent_into<F>;
  return {f.name, F::flat, F::has_default, IsOptional<M>::value, text, value, absent, &f};
}

// The table of the declaration `d` (of Owner itself, or of Owner's variant V), built once
// from the first call's declaration, which is the one decl<Owner>() holds.
template <class Owner, std::size_t V, bool Text, class D>
const FieldTable& table_of(const D& d) {
  static const auto ops = std::apply(
      [](const auto&... f) { return std::array<FieldOps, D::size>{field_ops<Text>(f)...}; }, d.fields);
  static const FieldTable t{ops, has_flat<D>};
  return t;
}

template <class D>
struct SlotSet {
  typename SlotsOf<std::decay_t<decltype(std::declval<const D&>().fields)>>::type slots;
  std::array<void*, D::size> at = std::apply(
      [](auto&... s) { return std::array<void*, D::size>{static_cast<void*>(&s)...}; }, slots);
  std::array<bool, D::size> filled{};

  SlotSet() = default;
  SlotSet(const SlotSet&) = delete;
  SlotSet& operator=(const SlotSet&) = delete;
  SlotRefs refs() { return {at.data(), filled.data()}; }
};

template <class Owner, std::size_t V, class D, class Range>
base::Result<typename D::Type, Error> fields_map_value(const D& d, const Range& members) {
  SlotSet<D> s;
  Error e;
  if (!read_map_value(table_of<Owner, V, false>(d), s.refs(), std::span(members), e)) return base::fail(std::move(e));
  return build(d, s.slots);
}

template <class Owner, std::size_t V, class D>
base::Result<typename D::Type, Error> fields_seq_value(const D& d, std::span<const Value> items,
                                                       const std::string& label) {
  SlotSet<D> s;
  Error e;
  if (!read_seq_value(table_of<Owner, V, false>(d), s.refs(), items, label, e)) return base::fail(std::move(e));
  return build(d, s.slots);
}

// ---- records ---------------------------------------------------------------------------

template <class T>
base::Result<T, Error> record_text(Cursor& c) {
  const auto& d = decl<T>();
  SlotSet<std::decay_t<decltype(d)>> s;
  Error e;
  if (!read_record_text(table_of<T, kNone, true>(d), s.refs(), c, d.name, e)) return base::fail(std::move(e));
  return build(d, s.slots);
}

template <class T>
base::Result<T, Error> record_value(const Value& v) {
  const auto& d = decl<T>();
  SlotSet<std::decay_t<decltype(d)>> s;
  Error e;
  if (!read_record_value(table_of<T, kNone, false>(d), s.refs(), v, d.name, e)) return base::fail(std::move(e));
  return build(d, s.slots);
}

// ---- internally tagged enumerations ---------------------------------------------------

base::Result<std::size_t, Error> variant_by_name(std::span<const std::string_view> names, std::string_view name);
template <class D>
base::Result<std::size_t, Error> variant_by_name(const D& d, std::string_view name) {
  return variant_by_name(std::span<const std::string_view>(d.json_names), name);
}

// An internally tagged enumeration as the text gives it: its variant, and the members
// (object form) or elements (array form) its fields are read from.
struct TaggedParts {
  std::size_t variant = 0;
  bool object = false;
  Object held;
  Array rest;
};
bool read_tagged_text(Cursor& c, std::string_view name, std::string_view tag,
                      std::span<const std::string_view> names, TaggedParts& out, Error& e);
// The same from the members of an object: the members other than the tag are held.
bool read_tagged_members(std::span<const Member> members, std::string_view tag,
                         std::span<const std::string_view> names, std::size_t& variant, Held& held, Error& e);
bool read_tagged_members(std::span<const Member* const> members, std::string_view tag,
                         std::span<const std::string_view> names, std::size_t& variant, Held& held, Error& e);
// The variant named by the first element of an array; the fields follow it.
bool read_tagged_array(const Array& a, std::string_view tag, std::span<const std::string_view> names,
                       std::size_t& variant, Error& e);
Error tagged_type_error(const Value& v, std::string_view name);

// The variant's fields from the held members (object form) or elements (array form).
template <class T>
base::Result<T, Error> variant_fields(std::size_t index, const Held* members, std::span<const Value> items) {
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
      r = fields_map_value<T, I>(vd, *members);
    } else if constexpr (has_flat<VD>) {
      r = base::fail(invalid_type("sequence", variant_label(d.name, vd.name)));
    } else {
      r = fields_seq_value<T, I>(vd, items, variant_label(d.name, vd.name));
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
  TaggedParts p;
  Error e;
  if (!read_tagged_text(c, d.name, d.tag, d.json_names, p, e)) return base::fail(std::move(e));
  // The variant's own fields are read from the held values, after the text: their errors
  // have no position of their own. They are read through pointers, as from a parsed value,
  // so that both readers share one instance of every variant's field reader.
  if (p.object) {
    Held members = held_of(p.held);
    return variant_fields<T>(p.variant, &members, {});
  }
  return variant_fields<T>(p.variant, nullptr, p.rest);
}

// An internally tagged value from the members of an object (or the members a flattened
// field was left with).
template <class T, class Range>
base::Result<T, Error> tagged_members(const Range& members) {
  const auto& d = decl<T>();
  std::size_t variant = 0;
  Held held;
  Error e;
  if (!read_tagged_members(std::span(members), d.tag, d.json_names, variant, held, e)) return base::fail(std::move(e));
  return variant_fields<T>(variant, &held, {});
}

template <class T>
base::Result<T, Error> tagged_value(const Value& v) {
  const auto& d = decl<T>();
  if (v.kind() == Kind::Object) return tagged_members<T>(v.as_object());
  if (v.kind() == Kind::Array) {
    const Array& a = v.as_array();
    std::size_t variant = 0;
    Error e;
    if (!read_tagged_array(a, d.tag, d.json_names, variant, e)) return base::fail(std::move(e));
    return variant_fields<T>(variant, nullptr, std::span<const Value>(a).subspan(1));
  }
  return base::fail(tagged_type_error(v, d.name));
}

template <class T, class Range>
base::Result<T, Error> read_flat(const Range& held) {
  if constexpr (shape_of<T>() == Shape::Tagged) {
    return tagged_members<T>(held);
  } else {
    static_assert(shape_of<T>() == Shape::Record, "a flattened field holds a tagged enumeration or a record");
    return fields_map_value<T, kNone>(decl<T>(), held);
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
