#pragma once
// Time behind one interface, so the long waits of sessions and exit handling run instantly in tests.
//
// Every wait of a thread that other code may want to fast-forward goes through a Clock: plain sleeps
// (`sleep_for`) and condition-variable waits with a deadline (`wait_until`, which the channels use).
// `ManualClock` only moves when a test calls `advance`; its waits end when the deadline has passed or
// the predicate turns true.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual WallTime wall() const = 0;

  void sleep_for(std::chrono::nanoseconds d) { sleep_until(now() + d); }
  virtual void sleep_until(SteadyTime deadline) = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` is true or `deadline` passes.
  // Returns the final value of `pred()`.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  Pred pred) {
    while (!pred()) {
      if (now() >= deadline) return pred();
      wait_once(lock, cv, deadline);
    }
    return true;
  }

 protected:
  // One wait step: returns on a notification, a spurious wake-up or (at the latest) the deadline.
  virtual void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime deadline) = 0;
};

// `now` + `d`, or the end of time when that lies past it, so a wait without a real limit
// (`milliseconds::max()`) does not wrap round into the past.
template <class Rep, class Period>
SteadyTime deadline_after(SteadyTime now, std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  const auto room = SteadyTime::max() - now;
  if (d >= std::chrono::duration_cast<D>(room)) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// `now` + `d` for a wait that must end: a deadline past the end of time is a broken caller, and the
// program stops with "overflow when adding duration to instant" rather than wait for ever.
SteadyTime deadline_or_stop(SteadyTime now, std::chrono::nanoseconds d);

// The system's clocks.
Clock& real_clock();

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  ManualClock();

  SteadyTime now() const override;
  WallTime wall() const override;
  void sleep_until(SteadyTime deadline) override;

  // Moves both clocks forward and wakes every waiter so it can check its deadline.
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);

  // Threads currently blocked in a wait on this clock.
  size_t sleepers() const;
  // Blocks (in real time, at most `real_timeout`) until at least `n` threads wait on this clock.
  [[nodiscard]] bool wait_for_sleepers(size_t n, std::chrono::milliseconds real_timeout) const;
  // Blocks (in real time, at most `real_timeout`) until a thread waits on this clock for a moment
  // after `t`: one that has gone on to its next wait, not one still leaving a wait that has ended.
  [[nodiscard]] bool wait_for_sleeper_after(SteadyTime t, std::chrono::milliseconds real_timeout) const;
  // Blocks (in real time, at most `real_timeout`) until a thread waits on this clock for a deadline
  // at most `within` from now, and gives the earliest such deadline.
  [[nodiscard]] std::optional<SteadyTime> wait_for_deadline_within(std::chrono::nanoseconds within,
                                                                   std::chrono::milliseconds real_timeout) const;

 protected:
  void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline) override;

 private:
  // One blocked wait. `alive` is guarded by `guard`; advance() only touches the caller's mutex and
  // condition variable while the waiter is still inside wait_once.
  struct Waiter {
    std::mutex guard;
    bool alive = true;
    std::mutex* mutex;
    std::condition_variable* cv;
    SteadyTime deadline;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // sleepers came or went
  SteadyTime now_;
  WallTime wall_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Milliseconds since the Unix epoch; 0 when the clock reads a time before it.
uint64_t unix_ms(WallTime t);
inline uint64_t unix_ms(const Clock& clock) { return unix_ms(clock.wall()); }

}  // namespace base
