#pragma once
// Named threads with a chosen stack size.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <pthread.h>

#include "base/result.h"

namespace base {

inline constexpr size_t kThreadStack = 2 * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) { other.joinable_ = false; }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still joinable here is detached: dropping a handle never ends the program.
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend std::expected<Thread, IoError> spawn_thread(std::string, size_t, std::function<void()>);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `fn` on a new thread named `name` (the kernel keeps the first 15 bytes) with `stack_bytes`
// of stack. An empty name leaves the thread unnamed.
std::expected<Thread, IoError> spawn_thread(std::string name, size_t stack_bytes, std::function<void()> fn);

}  // namespace base
