#pragma once
// TypeScript names for the types that cross the page boundary, derived from their JSON
// descriptions, so the interface's map of commands and events follows the native records.
//
//   TsTypes types;
//   types.ref<std::vector<Settings>>()   // "Settings[]", and declares `export interface Settings {...}`
//   types.declarations()                 // every named type met, in the order first met
//
// A type that is neither a primitive nor described names itself with a `TsName<T>`
// specialisation (`static std::string ts(TsTypes&)`).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace framework {

class TsTypes;

template <class T>
struct TsName;

class TsTypes {
 public:
  template <class T>
  std::string ref() {
    if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, base::json::Json>) {
      return "unknown";
    } else if constexpr (is_optional<T>::value) {
      return ref<typename T::value_type>() + " | null";
    } else if constexpr (is_vector<T>::value) {
      std::string inner = ref<typename T::value_type>();
      return (inner.find(' ') != std::string::npos ? "(" + inner + ")" : inner) + "[]";
    } else if constexpr (base::json::DescribedEnum<T>) {
      using D = base::json::DescribeEnum<T>;
      if (begin(D::name)) {
        std::string body;
        for (const auto& [value, word] : D::variants) body += (body.empty() ? "" : " | ") + quote(word);
        finish(D::name, fmt_type(D::name, body));
      }
      return std::string(D::name);
    } else if constexpr (base::json::Described<T>) {
      using D = base::json::Describe<T>;
      if (begin(D::name)) {
        std::string body;
        std::apply([&](const auto&... f) { (member<T>(body, f), ...); }, D::fields);
        finish(D::name, "export interface " + std::string(D::name) + " {\n" + body + "}\n");
      }
      return std::string(D::name);
    } else {
      return TsName<T>::ts(*this);
    }
  }

  // Declares a named type by hand (for records written by their own codec); true the first time.
  bool declare(std::string_view name, std::string text) {
    if (!begin(name)) return false;
    finish(name, std::move(text));
    return true;
  }

  // The declarations in the order their types were first met.
  std::string declarations() const {
    std::string out;
    for (const auto& name : order_) out += decls_.at(name) + "\n";
    return out;
  }

  static std::string quote(std::string_view word) { return "\"" + std::string(word) + "\""; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};
  template <class T>
  struct is_vector : std::false_type {};
  template <class T>
  struct is_vector<std::vector<T>> : std::true_type {};

  static std::string fmt_type(std::string_view name, const std::string& body) {
    return "export type " + std::string(name) + " = " + body + ";\n";
  }

  template <class T, class F>
  void member(std::string& body, const F& f) {
    using M = std::decay_t<decltype(std::declval<T&>().*(f.member))>;
    bool may_be_absent = (f.flags & base::json::kSkipIfNone) != 0;
    body += "  " + std::string(f.name) + (may_be_absent ? "?: " : ": ") + ref<M>() + ";\n";
  }

  // Reserves the name (so recursive types end); false when it is declared already.
  bool begin(std::string_view name) {
    auto [it, inserted] = seen_.insert(std::string(name));
    if (inserted) order_.push_back(std::string(name));
    return inserted;
  }
  void finish(std::string_view name, std::string text) { decls_[std::string(name)] = std::move(text); }

  std::set<std::string> seen_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> decls_;
};

}  // namespace framework
