#pragma once
// The holder behind the errors that are one of several cases. The cases live in a plain struct that
// also names their `Variant`; the error derives from `ErrorVariant<Cases>`, which makes each case
// reachable as `Error::Case`, converts each case to the error, and answers which case it holds:
//
//   struct FooErrorCases {
//     struct Closed {};
//     struct Io { std::string message; };
//     using Variant = std::variant<Closed, Io>;
//   };
//   struct FooError : base::ErrorVariant<FooErrorCases> {
//     using ErrorVariant::ErrorVariant;
//     std::string text() const;  // usually std::visit(Overload{...}, value)
//   };
//
//   FooError e = FooError::Closed{};
//   e.is<FooError::Closed>();             // true
//   e.get<FooError::Io>();                // nullptr
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class Variant, class V>
inline constexpr bool kIsCaseOf = false;
template <class... Cases, class V>
inline constexpr bool kIsCaseOf<std::variant<Cases...>, V> = (std::same_as<std::remove_cvref_t<V>, Cases> || ...);

template <class Cases>
struct ErrorVariant : Cases {
  using Variant = typename Cases::Variant;
  Variant value;

  template <class V>
    requires kIsCaseOf<Variant, V>
  ErrorVariant(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: each case converts implicitly

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
};

}  // namespace base
