#pragma once
// A record whose one member is a big std::variant (a message and its variants): copying,
// moving, comparing and destroying it each visit every alternative, and declared implicitly
// they are instantiated and compiled again in every source that handles the record, the
// largest share of the code of many of them. Declared here, they are compiled once, in the
// record's own .cpp:
//
//   struct Msg {
//     std::variant<A, B, C> v;
//     BASE_VARIANT_RECORD_APART(Msg, v);
//   };
//   // msg.cpp, within the record's namespace:
//   BASE_VARIANT_RECORD_HERE(Msg, v);
//
// The record is still made as before, from one of its alternatives (`Msg{A{...}}`) or the
// variant; it is no longer an aggregate. A record that can be made empty declares its
// default constructor beside (`Msg() = default;`). A move-only record takes the MOVE forms.

#include <type_traits>
#include <utility>

#define BASE_VARIANT_RECORD_MOVE_APART(T, member)                                                 \
  template <class A>                                                                              \
    requires(!std::is_same_v<std::remove_cvref_t<A>, T> &&                                        \
             std::is_constructible_v<decltype(member), A &&>)                                     \
  T(A&& a) : member(std::forward<A>(a)) {}                                                        \
  T(T&&) noexcept;                                                                                \
  T& operator=(T&&) noexcept;                                                                     \
  ~T();                                                                                           \
  friend bool operator==(const T&, const T&)

#define BASE_VARIANT_RECORD_APART(T, member) \
  BASE_VARIANT_RECORD_MOVE_APART(T, member); \
  T(const T&);                               \
  T& operator=(const T&)

// In the record's .cpp, within its namespace.
#define BASE_VARIANT_RECORD_MOVE_HERE(T, member)                               \
  static_assert(std::is_nothrow_move_constructible_v<decltype(T::member)> &&   \
                std::is_nothrow_move_assignable_v<decltype(T::member)>);       \
  T::T(T&&) noexcept = default;                                                \
  T& T::operator=(T&&) noexcept = default;                                     \
  T::~T() = default;                                                           \
  bool operator==(const T&, const T&) = default

#define BASE_VARIANT_RECORD_HERE(T, member) \
  BASE_VARIANT_RECORD_MOVE_HERE(T, member); \
  T::T(const T&) = default;                 \
  T& T::operator=(const T&) = default
