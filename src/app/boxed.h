#pragma once
// Shared states go into the state registry by value, but locks cannot move. A state keeps each of
// its locks in a Boxed: the lock lives on the heap, so the state moves while nobody shares it yet.

#include <memory>
#include <utility>

namespace corvane {

template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  template <class... Args>
  explicit Boxed(std::in_place_t, Args&&... args) : value_(std::make_unique<T>(std::forward<Args>(args)...)) {}

  T* operator->() const { return value_.get(); }
  T& operator*() const { return *value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace corvane
