#pragma once
// A test clock on which sleeping takes no real time: `sleep_until` moves the clock to the deadline at
// once. Condition-variable waits (a transfer waiting for its completion) still wait for their
// notification, or for a test to `advance` the clock past their deadline, as on a ManualClock.
//
// So a whole flash runs at full speed with its protocol waits in virtual time, the device models read
// the same time, and a device gone silent fails when the test moves the clock past the time-out.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace sim {

class VirtualClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return manual_.now(); }
  base::WallTime wall() const override { return manual_.wall(); }
  void sleep_until(base::SteadyTime deadline) override {
    std::function<void(base::SteadyTime)> hook;
    {
      std::lock_guard lock(sleep_);  // two sleepers never move the clock past each other's deadline
      const auto now = manual_.now();
      if (deadline > now) manual_.advance(deadline - now);
      hook = after_sleep_;
    }
    if (hook) hook(manual_.now());
  }
  // Runs after every sleep with the new time, on the sleeping thread: a test changes the world at a
  // chosen moment of virtual time.
  void after_sleep(std::function<void(base::SteadyTime)> hook) {
    std::lock_guard lock(sleep_);
    after_sleep_ = std::move(hook);
  }
  void advance(std::chrono::nanoseconds d) { manual_.advance(d); }
  // Threads blocked in a condition-variable wait on this clock.
  size_t waiters() const { return manual_.sleepers(); }
  [[nodiscard]] bool wait_for_waiters(size_t n, std::chrono::milliseconds real_timeout) const {
    return manual_.wait_for_sleepers(n, real_timeout);
  }

 protected:
  void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::SteadyTime deadline) override {
    bool waited = false;
    manual_.wait_until(lock, cv, deadline, [&] { return std::exchange(waited, true); });
  }

 private:
  base::ManualClock manual_;
  std::mutex sleep_;
  std::function<void(base::SteadyTime)> after_sleep_;
};

}  // namespace sim
