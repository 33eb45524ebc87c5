#pragma once
// A clock for waits on a device model: a sleep moves it to the sleep's end at once; a wait that
// nothing ends within a short real grace (a device answers within it) moves it to the wait's
// deadline. So time passes only where the code waits in vain, and a test of 30 s of silence takes
// a few milliseconds; the readings are exactly the deadlines the code chose.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace sim {

class JumpClock final : public base::Clock {
 public:
  // `grace`: how long a device model may take to answer before its silence counts. With
  // `short_waits_short`, a wait shorter than the grace gets no more real time than it asked for.
  explicit JumpClock(std::chrono::milliseconds grace = std::chrono::milliseconds(25), bool short_waits_short = false)
      : grace_(grace), short_waits_short_(short_waits_short) {}

  base::SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  base::WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_until(base::SteadyTime deadline) override {
    jump(deadline);
    if (after_sleep) after_sleep(deadline);
  }
  // Runs after every sleep, on the sleeping thread; set it before the code under test runs.
  std::function<void(base::SteadyTime)> after_sleep;
  // When it answers true the device model has nothing on its way: a wait jumps to its deadline at
  // once instead of giving the model its grace. Set it before the code under test runs.
  std::function<bool()> quiet;

 protected:
  void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::SteadyTime deadline) override {
    if (quiet && quiet()) {
      jump(deadline);
      return;
    }
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(grace_);
    if (short_waits_short_) real = std::clamp(deadline - now(), std::chrono::nanoseconds::zero(), real);
    if (cv.wait_for(lock, real) == std::cv_status::timeout) jump(deadline);
  }

 private:
  void jump(base::SteadyTime to) {
    std::lock_guard lock(mutex_);
    if (to > now_) now_ = to;
  }
  std::chrono::milliseconds grace_;
  bool short_waits_short_;
  mutable std::mutex mutex_;
  base::SteadyTime now_{std::chrono::hours(1)};
};

}  // namespace sim
