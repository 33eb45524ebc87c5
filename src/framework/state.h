#pragma once
// The type-keyed registry of shared application states.
//
// One value per type, stored once and never replaced or removed, so a reference
// returned by a lookup stays valid for the whole process. The registry's mutex
// guards only the map; each state carries its own lock.
//
// A state type may name itself for the fatal message of a missing required
// lookup with `static constexpr std::string_view kTypePath = "...";`; without it
// the demangled C++ name is used.
//
// A state may also stand for interfaces it implements (public bases), so that code which knows
// only the interface finds every state implementing it: it names them with
// `using Provides = framework::Provides<Interface...>;`, and `provided<Interface>()` lists them in
// the order they were stored.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace framework {

namespace detail {
std::string demangle(const char* mangled);
[[noreturn]] void missing_state(const std::string& type_path);

template <typename T>
concept HasTypePath = requires {
  { T::kTypePath } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasProvides = requires { typename T::Provides; };
}  // namespace detail

// The interfaces a state stands for (see the top of this file).
template <typename... Interfaces>
struct Provides {};

// The full name of a state type as the fatal message of a missing lookup shows it.
template <typename T>
std::string type_path() {
  if constexpr (detail::HasTypePath<T>) {
    return std::string(T::kTypePath);
  } else {
    return detail::demangle(typeid(T).name());
  }
}

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Constructs the state in place from `args` unless one of its type is stored
  // already; then nothing is constructed. Returns whether the state was stored.
  // In place, so states holding locks never move.
  template <typename T, typename... Args>
  bool emplace(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    if constexpr (detail::HasProvides<T>) provide(value.get(), typename T::Provides{});
    it->second = std::move(value);
    return true;
  }

  // Every stored state that provides `Interface`, in the order they were stored.
  template <typename Interface>
  std::vector<Interface*> provided() const {
    std::lock_guard lock(mutex_);
    std::vector<Interface*> out;
    if (auto it = provided_.find(std::type_index(typeid(Interface))); it != provided_.end())
      for (void* p : it->second) out.push_back(static_cast<Interface*>(p));
    return out;
  }

  // Stores `value` unless one of its type is stored already (then it is dropped).
  template <typename T>
  bool manage(T value) {
    return emplace<T>(std::move(value));
  }

  // Required lookup: stops the program with
  // "state() called before manage() for <type path>" when the type was never managed.
  template <typename T>
  T& state() const {
    if (T* found = try_state<T>()) return *found;
    detail::missing_state(type_path<T>());
  }

  // Optional lookup: nullptr when the type was never managed.
  template <typename T>
  T* try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  // Under the registry's lock.
  template <typename T, typename... Interfaces>
  void provide(T* value, Provides<Interfaces...>) {
    (provided_[std::type_index(typeid(Interfaces))].push_back(static_cast<void*>(static_cast<Interfaces*>(value))), ...);
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::unordered_map<std::type_index, std::vector<void*>> provided_;
};

}  // namespace framework
