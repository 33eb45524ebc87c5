#pragma once
// The holder behind the errors that are one of several cases. The cases live in a plain struct that
// also names their `Variant`; each case writes its own sentence as `text()`. The error derives from
// `ErrorVariant<Cases>`, which makes each case reachable as `Error::Case`, converts each case to the
// error, answers which case it holds and gives the held case's text:
//
//   struct FooErrorCases {
//     struct Closed { std::string text() const { return "closed"; } };
//     struct Io { std::string message; std::string text() const; };
//     using Variant = std::variant<Closed, Io>;
//   };
//   struct FooError : base::ErrorVariant<FooErrorCases> {
//     using ErrorVariant::ErrorVariant;
//   };
//   std::string FooError::Io::text() const { return "io: " + message; }
//
//   FooError e = FooError::Closed{};
//   e.is<FooError::Closed>();             // true
//   e.get<FooError::Io>();                // nullptr
//   e.text();                             // "closed"
#include <concepts>
#include <string>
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

  // The sentence users see: the held case's.
  std::string text() const {
    return std::visit([](const auto& c) -> std::string { return c.text(); }, value);
  }
};

}  // namespace base
