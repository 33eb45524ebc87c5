#pragma once
// Locks that own the value they guard.
//
// `Mutex<T>::lock()` and `RwLock<T>::read()/write()` return guards through which alone the value is
// reached. A guard released while its thread unwinds with an exception poisons the lock, and the next
// attempt to take a poisoned lock stops the program: the value may be half-changed.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/fatal.h"

namespace base {

namespace detail {

[[noreturn]] inline void poisoned() {
  fatal("fatal: a lock was left poisoned by a thread that failed while holding it");
}

template <class Lock, class V>
class Guard {
 public:
  Guard(Lock lock, V* value, std::atomic<bool>* poison)
      : lock_(std::move(lock)), value_(value), poison_(poison), exceptions_(std::uncaught_exceptions()) {
    if (*poison_) poisoned();
  }
  Guard(Guard&&) = default;
  ~Guard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poison_ = true;
  }

  V* operator->() const { return value_; }
  V& operator*() const { return *value_; }

 private:
  Lock lock_;
  V* value_;
  std::atomic<bool>* poison_;
  int exceptions_;
};

}  // namespace detail

template <class T>
class Mutex {
 public:
  Mutex() = default;
  // Not explicit: a state holding a lock is built in place from the value it guards.
  Mutex(T value) : value_(std::move(value)) {}

  using Guard = detail::Guard<std::unique_lock<std::mutex>, T>;
  Guard lock() { return Guard(std::unique_lock(mutex_), &value_, &poisoned_); }

  // Copy of the value, taken under the lock.
  T get() { return *lock(); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_ = false;
};

template <class T>
class RwLock {
 public:
  RwLock() = default;
  RwLock(T value) : value_(std::move(value)) {}

  using ReadGuard = detail::Guard<std::shared_lock<std::shared_mutex>, const T>;
  using WriteGuard = detail::Guard<std::unique_lock<std::shared_mutex>, T>;

  ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), &value_, &poisoned_); }
  WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), &value_, &poisoned_); }

  // Copy of the value, taken under the read lock and released at once.
  T get() const { return *read(); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
  mutable std::atomic<bool> poisoned_ = false;
};

}  // namespace base
