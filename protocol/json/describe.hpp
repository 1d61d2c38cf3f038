#pragma once
// Declaring a type for the JSON codec. One declaration per type drives reading (from text
// and from a parsed value), writing (compact and pretty, members in declared order) and
// the one-line debug form. A declaration is a function `describe(json::Tag<T>)` found by
// argument-dependent lookup, so it lives beside the type in the type's own namespace.
//
// A message's declaration is better written as a template constrained to the type, naming
// the type only through its parameter (`typename` before a nested type used as one):
//
//   template <std::same_as<Metric> M>
//   auto describe(json::Tag<M>) {
//     return json::tagged("Metric", "state", &M::v, json::variant<typename M::Reading>(...), ...);
//   }
//
// An ordinary function's body is compiled, its builders' templates and all, in every source
// that includes the header; the template's only in a source that reads, writes or shows the
// type. For the messages that nest others that was most of what including them cost.
//
//   // A record: fields in declaration order. std::optional fields read absence and null as
//   // none; `json::defaulted` fields read absence (or a short array) as the value the
//   // member has in a default-constructed T, or a value-initialised member when T has no
//   // default constructor (then the fields must list every member in order, and
//   // `json::default_to(true)` gives any other default).
//   struct Pin { fleet::NodeId id; std::string name; std::optional<std::string> last; bool bench = false; };
//   inline auto describe(json::Tag<Pin>) {
//     return json::record<Pin>("Pin", json::field("id", &Pin::id), json::field("name", &Pin::name),
//                              json::field("last", &Pin::last, json::defaulted),
//                              json::field("bench", &Pin::bench, json::defaulted));
//   }
//
//   // A field declared with `json::flattened` has its members (a tagged enumeration's tag
//   // and fields, or a record's fields) in the enclosing object; such a record is read
//   // from objects only, and members no other field claims are held for it.
//   json::field("kind", &BenchEvent::kind, json::flattened)
//
//   // An internally tagged enumeration: the variants of a std::variant member, in order,
//   // each with its JSON tag value, its own name and its fields; no fields is a unit variant.
//   struct Metric {
//     struct Reading { double value; };
//     struct Unsupported {};
//     std::variant<Reading, Unsupported> v;
//   };
//   inline auto describe(json::Tag<Metric>) {
//     return json::tagged("Metric", "state", &Metric::v,
//                         json::variant<Metric::Reading>("reading", "Reading",
//                                                        json::field("value", &Metric::Reading::value)),
//                         json::variant<Metric::Unsupported>("unsupported", "Unsupported"));
//   }
//
//   // A plain-name enumeration: each value with its JSON name and its own name.
//   enum class Severity { Info, Warning, Critical };
//   inline auto describe(json::Tag<Severity>) {
//     return json::names("Severity", json::name(Severity::Info, "info", "Info"),
//                        json::name(Severity::Warning, "warning", "Warning"),
//                        json::name(Severity::Critical, "critical", "Critical"));
//   }
//
//   // An untagged enumeration: variants holding one unnamed value, tried in order.
//   struct ScalarValue { std::variant<bool, std::int64_t, double, std::string> v; };
//   inline auto describe(json::Tag<ScalarValue>) {
//     return json::untagged("ScalarValue", &ScalarValue::v, json::newtype<bool>("Bool"),
//                           json::newtype<std::int64_t>("Int"), json::newtype<double>("Float"),
//                           json::newtype<std::string>("Str"));
//   }
//
//   // A type written as text and read through its own parser, whose error text (found by
//   // `to_string(error)`) becomes the reading error. Its debug form is `debug(value)` when
//   // the type's namespace offers one, else Name("text").
//   inline auto describe(json::Tag<RecipeId>) {
//     return json::text_form<RecipeId>("RecipeId", &RecipeId::parse,
//                                      [](const RecipeId& r) { return r.str(); });
//   }
//
//   // A type read from the parsed value by a function of its own, written and shown by two
//   // more: for a body whose declaration lives elsewhere and only its outer shape is known.
//   json::custom_form<Body>("Body", read /* const Value& -> Result<Body, Error> */,
//                           write /* (Writer&, const Body&) */, show /* (std::string&, const Body&) */)
//
// Then json::from_text<T>, json::from_bytes<T>, json::from_value<T>, json::to_json,
// json::to_pretty_json, json::debug_string and json::dbg (codec.hpp) work on T and on every
// std::optional, std::vector, std::map, std::unique_ptr and std::shared_ptr built of
// declared types and the scalars (bool, integers, double, std::string).
//
// A declaration for a type owned by another module may also stand in namespace json (as
// the identifiers' do in ids.hpp); argument-dependent lookup finds it through json::Tag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

template <class T>
struct Tag {
  using type = T;
};

// ---- fields ---------------------------------------------------------------------------

struct Defaulted {};
inline constexpr Defaulted defaulted{};
// A field whose own members stand in the enclosing object (a tagged enumeration's tag and
// fields, or a record's fields) rather than under the field's name.
struct Flattened {};
inline constexpr Flattened flattened{};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// An explicit default, for records that cannot be default-constructed.
template <class V>
struct DefaultTo {
  V value;
};
template <class V>
DefaultTo<V> default_to(V value) {
  return {std::move(value)};
}

template <class T, class M, bool Default = false, bool Flat = false>
struct Field {
  using Owner = T;
  using Type = M;
  static constexpr bool has_default = Default;
  static constexpr bool flat = Flat;
  std::string_view name;
  M T::*member;
  // The value of an absent defaulted field, when given; shared so that a declaration of
  // a field holding a move-only value (a uniquely owned record) stays copyable.
  std::shared_ptr<const M> fallback{};
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}
template <class T, class M>
constexpr Field<T, M, true> field(std::string_view name, M T::*member, Defaulted) {
  static_assert(std::is_default_constructible_v<T> || std::is_default_constructible_v<M>,
                "a defaulted field needs a default: a default-constructible record or member type");
  return {name, member};
}
template <class T, class M, class V>
Field<T, M, true> field(std::string_view name, M T::*member, DefaultTo<V> d) {
  return {name, member, std::make_shared<const M>(M(std::move(d.value)))};
}
template <class T, class M>
constexpr Field<T, M, false, true> field(std::string_view name, M T::*member, Flattened) {
  return {name, member};
}

// Whether any field of a field tuple is flattened.
template <class Tuple>
struct HasFlat;
template <class... F>
struct HasFlat<std::tuple<F...>> : std::bool_constant<(F::flat || ...)> {};

// ---- records --------------------------------------------------------------------------

template <class T, class... F>
struct RecordDecl {
  using Type = T;
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... F>
constexpr RecordDecl<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Owner, T> && ...), "every field must belong to the record");
  return {name, std::tuple<F...>(fields...)};
}

// ---- internally tagged enumerations ---------------------------------------------------

template <class A, class... F>
struct VariantDecl {
  using Type = A;
  std::string_view json_name;
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class A, class... F>
constexpr VariantDecl<A, F...> variant(std::string_view json_name, std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Owner, A> && ...), "every field must belong to the variant");
  return {json_name, name, std::tuple<F...>(fields...)};
}

template <class T, class Var, class... V>
struct TaggedDecl {
  using Type = T;
  std::string_view name;
  std::string_view tag;
  Var T::*member;
  std::tuple<V...> variants;
  std::array<std::string_view, sizeof...(V)> json_names;
  static constexpr std::size_t size = sizeof...(V);
};

template <class T, class Var, class... V>
constexpr TaggedDecl<T, Var, V...> tagged(std::string_view name, std::string_view tag, Var T::*member,
                                          V... variants) {
  static_assert(std::variant_size_v<Var> == sizeof...(V), "declare every alternative, in order");
  static_assert(std::is_same_v<Var, std::variant<typename V::Type...>>,
                "the variants must be declared in the order of the alternatives");
  return {name, tag, member, std::tuple<V...>(variants...), {variants.json_name...}};
}

// ---- plain-name enumerations ----------------------------------------------------------

template <class E>
struct Name {
  E value;
  std::string_view json_name;
  std::string_view name;
};

template <class E>
constexpr Name<E> name(E value, std::string_view json_name, std::string_view name) {
  return {value, json_name, name};
}

template <class E, std::size_t N>
struct NamesDecl {
  using Type = E;
  std::string_view name;
  std::array<Name<E>, N> entries;
  std::array<std::string_view, N> json_names;
  static constexpr std::size_t size = N;
};

template <class E, class... R>
constexpr NamesDecl<E, 1 + sizeof...(R)> names(std::string_view type_name, Name<E> first, R... rest) {
  return {type_name, {first, rest...}, {first.json_name, rest.json_name...}};
}

// ---- untagged enumerations ------------------------------------------------------------

template <class X>
struct Newtype {
  using Type = X;
  std::string_view name;
};

template <class X>
constexpr Newtype<X> newtype(std::string_view name) {
  return {name};
}

template <class T, class Var, class... V>
struct UntaggedDecl {
  using Type = T;
  std::string_view name;
  Var T::*member;
  std::tuple<V...> variants;
};

template <class T, class Var, class... V>
constexpr UntaggedDecl<T, Var, V...> untagged(std::string_view name, Var T::*member, V... variants) {
  static_assert(std::is_same_v<Var, std::variant<typename V::Type...>>,
                "the variants must be declared in the order of the alternatives");
  return {name, member, std::tuple<V...>(variants...)};
}

// ---- types with a text form -----------------------------------------------------------

template <class T, class Parse, class Print>
struct TextDecl {
  using Type = T;
  std::string_view name;
  Parse parse;  // std::string_view -> base::Result<T, E>, with to_string(E)
  Print print;  // const T& -> text
};

template <class T, class Parse, class Print>
constexpr TextDecl<T, Parse, Print> text_form(std::string_view name, Parse parse, Print print) {
  return {name, parse, print};
}

// ---- types with their own reader, writer and debug form ----------------------------------

template <class T, class Read, class Write, class Show>
struct CustomDecl {
  using Type = T;
  std::string_view name;
  Read read;    // const Value& -> base::Result<T, Error>
  Write write;  // (Writer&, const T&)
  Show show;    // (std::string&, const T&): appends the debug form
};

template <class T, class Read, class Write, class Show>
constexpr CustomDecl<T, Read, Write, Show> custom_form(std::string_view name, Read read, Write write, Show show) {
  return {name, read, write, show};
}

// ---- finding a declaration ------------------------------------------------------------

namespace detail {

template <class T>
concept Described = requires { describe(Tag<T>{}); };

template <class D>
struct DeclKind {
  static constexpr int value = 0;
};
template <class T, class... F>
struct DeclKind<RecordDecl<T, F...>> {
  static constexpr int value = 1;
};
template <class T, class Var, class... V>
struct DeclKind<TaggedDecl<T, Var, V...>> {
  static constexpr int value = 2;
};
template <class E, std::size_t N>
struct DeclKind<NamesDecl<E, N>> {
  static constexpr int value = 3;
};
template <class T, class Var, class... V>
struct DeclKind<UntaggedDecl<T, Var, V...>> {
  static constexpr int value = 4;
};
template <class T, class P, class Q>
struct DeclKind<TextDecl<T, P, Q>> {
  static constexpr int value = 5;
};
template <class T, class R, class W, class S>
struct DeclKind<CustomDecl<T, R, W, S>> {
  static constexpr int value = 6;
};

enum class Shape { None, Record, Tagged, Names, Untagged, Text, Custom };

template <class T>
constexpr Shape shape_of() {
  if constexpr (Described<T>) {
    return static_cast<Shape>(DeclKind<std::decay_t<decltype(describe(Tag<T>{}))>>::value);
  } else {
    return Shape::None;
  }
}

// The declaration of T, built once.
template <class T>
const auto& decl() {
  static const auto d = describe(Tag<T>{});
  return d;
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                            !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
                            !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

// "u8", "i64", …: what an integer field expects.
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Calls f(std::integral_constant<std::size_t, I>{}) for I in [0, N).
template <std::size_t N, class F>
constexpr void for_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
}

// Calls f(std::integral_constant<std::size_t, I>{}) for the one I == i; false when i >= N.
template <std::size_t N, class F>
constexpr bool with_index(std::size_t i, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((i == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}

}  // namespace detail
}  // namespace json
