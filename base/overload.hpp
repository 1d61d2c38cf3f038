#pragma once
// One callable made of several lambdas, for visiting a variant with a case per alternative.

namespace base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace base
