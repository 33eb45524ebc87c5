#pragma once
// Worker: every long-lived thread the program owns.
//
// A named thread with a chosen stack, a stop request its body can test and wait on, and a bounded
// join on a Clock. A body that blocks somewhere else (a channel, a file descriptor) registers a
// wake-up with `StopToken::on_stop`, so a stop request reaches it where it waits. Dropping a Worker
// asks it to stop and lets the thread go; nothing ever waits for a thread without a bound.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"

namespace base {

namespace detail {
struct WorkerShared;
}  // namespace detail

// The body's view of its stop request. Copies share one request.
class StopToken {
 public:
  [[nodiscard]] bool stop_requested() const;
  // Waits on `clock` until a stop is requested or `deadline` passes; true when a stop was requested.
  bool wait_until(Clock& clock, SteadyTime deadline) const;
  bool wait_for(Clock& clock, std::chrono::nanoseconds timeout) const { return wait_until(clock, clock.now() + timeout); }
  // Runs `wake` once when a stop is requested, on the requesting thread (at once when one already
  // was). It must not block: close a channel, write an eventfd.
  void on_stop(std::function<void()> wake) const;

 private:
  friend class Worker;
  explicit StopToken(std::shared_ptr<detail::WorkerShared> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::WorkerShared> shared_;
};

// Tells when a worker's body has returned; kept by whoever wants to know, also after the Worker is
// gone.
class WorkerEnd {
 public:
  [[nodiscard]] bool ended() const;
  // True once the body has returned; waits on `clock` at most until `deadline`.
  bool wait_until(Clock& clock, SteadyTime deadline) const;
  bool wait(std::chrono::nanoseconds timeout, Clock& clock = real_clock()) const {
    return wait_until(clock, clock.now() + timeout);
  }

 private:
  friend class Worker;
  explicit WorkerEnd(std::shared_ptr<detail::WorkerShared> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::WorkerShared> shared_;
};

class Worker {
 public:
  using Body = std::move_only_function<void(StopToken)>;

  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Asks the body to stop and lets the thread go without waiting.
  ~Worker();

  // Starts `body` on a thread named `name` (the kernel keeps the first 15 bytes) with `stack_bytes`
  // of stack.
  [[nodiscard]] static std::expected<Worker, IoError> spawn(std::string name, size_t stack_bytes, Body body);
  [[nodiscard]] static std::expected<Worker, IoError> spawn(std::string name, Body body) {
    return spawn(std::move(name), kThreadStack, std::move(body));
  }

  // Sets the stop request and runs the registered wake-ups; never waits.
  void request_stop() const;
  [[nodiscard]] bool stop_requested() const;
  // True when there is no thread or its body has returned.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] WorkerEnd end() const { return WorkerEnd(shared_); }
  [[nodiscard]] StopToken token() const { return StopToken(shared_); }

  // Waits on `clock` up to `timeout` for the body to return (a stop is not requested here). True
  // when it did, and the thread is joined; otherwise the thread is detached and ends on its own.
  bool join_for(Clock& clock, std::chrono::nanoseconds timeout);
  // Waits without a bound; for tests and programs that own the whole lifetime.
  void join();
  void detach() { thread_.detach(); }
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }

 private:
  std::shared_ptr<detail::WorkerShared> shared_;
  Thread thread_;
};

}  // namespace base
