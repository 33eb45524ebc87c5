#pragma once
// One callable out of several lambdas, for visiting a variant: std::visit(Overload{[](const A&) {...},
// [](const B&) {...}}, value).

namespace base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce an aggregate's template arguments without it.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace base
