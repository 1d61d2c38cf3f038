#pragma once
// Result<T, E>: a value or an error, for operations whose failure is ordinary.
// A small stand-in for std::expected, which this toolchain only has in C++23.

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

#include "base/error.hpp"

namespace base {

template <class E>
struct Unexpected {
  E error;
};

// fail(e): the error side of any Result, e.g. `return base::fail(MyError{...});`.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& other) const& { return ok() ? value() : static_cast<T>(std::forward<U>(other)); }

  // Converts the error with f, keeping the value.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return fail(f(std::move(*this).error()));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(std::in_place, std::move(u.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (ok()) return {};
    return fail(f(std::move(*err_)));
  }

 private:
  std::optional<E> err_;
};

using Status = Result<void, Error>;

}  // namespace base

// BASE_TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (converted by the return type), otherwise yields the value.
#define BASE_TRY(...)                                                  \
  ({                                                                   \
    auto&& base_try_r_ = (__VA_ARGS__);                                \
    if (!base_try_r_.ok()) return ::base::fail(std::move(base_try_r_).error()); \
    std::move(base_try_r_).value();                                    \
  })

// BASE_TRY_CTX(expr, text): as BASE_TRY, turning the error into a base::Error with
// `to_error` (found by argument-dependent lookup beside the error's type) and
// wrapping it with a context phrase.
#define BASE_TRY_CTX(expr, ...)                                        \
  ({                                                                   \
    auto&& base_try_r_ = (expr);                                       \
    if (!base_try_r_.ok())                                             \
      return ::base::fail(to_error(std::move(base_try_r_).error()).context(__VA_ARGS__)); \
    std::move(base_try_r_).value();                                    \
  })
