#include "base/clock.h"

#include <algorithm>

#include <thread>

#include "base/fatal.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_until(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }

 protected:
  void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& real_clock() {
  // Never destroyed: a thread still waiting when the program ends keeps using it.
  static Clock& clock = *new RealClock;
  return clock;
}

SteadyTime deadline_or_stop(SteadyTime now, std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero() && d > SteadyTime::max() - now) fatal("overflow when adding duration to instant");
  return now + d;
}

uint64_t unix_ms(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Starts at an arbitrary fixed point, well away from zero, and at a fixed wall time, so runs repeat.
ManualClock::ManualClock()
    : now_(SteadyTime{} + std::chrono::hours(1000)),
      wall_(WallTime{} + std::chrono::seconds(1'700'000'000)) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

void ManualClock::sleep_until(SteadyTime deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_until(lock, cv, deadline, [] { return false; });
}

void ManualClock::wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline) {
  auto waiter = std::make_shared<Waiter>();
  waiter->mutex = lock.mutex();
  waiter->cv = &cv;
  waiter->deadline = deadline;
  {
    std::lock_guard g(mutex_);
    if (now_ >= deadline) return;
    waiters_.push_back(waiter);
    changed_.notify_all();
  }
  // The caller's mutex stays held from its predicate check until cv.wait releases it, and advance()
  // takes that mutex before notifying, so no wake-up is lost in between.
  cv.wait(lock);
  // Leave without the caller's mutex: advance() takes waiter->guard before the caller's mutex.
  lock.unlock();
  {
    std::lock_guard g(waiter->guard);
    waiter->alive = false;
  }
  {
    std::lock_guard g(mutex_);
    std::erase(waiters_, waiter);
    changed_.notify_all();
  }
  lock.lock();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    // The wall clock starts at today's date, so a move to the end of steady time would run it past
    // the end of its own: it stops there instead.
    const auto wall_step = std::chrono::duration_cast<WallTime::duration>(d);
    wall_ = wall_step >= WallTime::max() - wall_ ? WallTime::max() : wall_ + wall_step;
    waiters = waiters_;
  }
  // Never hold our own mutex here: a waiter holds its mutex while it reads now().
  for (const auto& w : waiters) {
    std::lock_guard g(w->guard);
    if (!w->alive) continue;
    std::lock_guard c(*w->mutex);
    w->cv->notify_all();
  }
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ManualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return waiters_.size() >= n; });
}

bool ManualClock::wait_for_sleeper_after(SteadyTime t, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] {
    return std::ranges::any_of(waiters_, [&](const auto& w) { return w->deadline > t; });
  });
}

std::optional<SteadyTime> ManualClock::wait_for_deadline_within(std::chrono::nanoseconds within,
                                                                std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<SteadyTime> earliest;
  changed_.wait_for(lock, real_timeout, [&] {
    for (const auto& w : waiters_)
      if (w->deadline - now_ <= within && (!earliest || w->deadline < *earliest)) earliest = w->deadline;
    return earliest.has_value();
  });
  return earliest;
}

}  // namespace base
