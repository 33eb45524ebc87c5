#pragma once
// An Emberlok bridge model plugged in on a test bed and opened through the real libusb, on a clock
// that runs only while the code under test waits for nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "dorn/wired/bridge.h"
#include "sim/emberlok_bridge.h"

namespace wired_test {

// A clock for waits on a device model: a sleep moves it to the sleep's end at once; a wait that
// nothing ends within a short real grace (a device answers within it) moves it to the wait's
// deadline. So time passes only where the code waits in vain, and a test of 30 s of silence takes
// a few milliseconds; the readings are exactly the deadlines the code chose.
class JumpClock final : public base::Clock {
 public:
  // `grace`: how long a device model may take to answer before its silence counts.
  explicit JumpClock(std::chrono::milliseconds grace = std::chrono::milliseconds(25)) : grace_(grace) {}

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

 protected:
  void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::SteadyTime deadline) override {
    if (cv.wait_for(lock, grace_) == std::cv_status::timeout) jump(deadline);
  }

 private:
  void jump(base::SteadyTime to) {
    std::lock_guard lock(mutex_);
    if (to > now_) now_ = to;
  }
  std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  base::SteadyTime now_{std::chrono::hours(1)};
};

struct BridgeRig {
  sim::Testbed tb;
  sim::EmberlokBridge model;
  sim::UsbfsNode node{tb, sim::EmberlokBridge::spec(), sim::EmberlokBridge::descriptors(sim::EmberlokBridge::spec()),
                      model};
  JumpClock clock;

  BridgeRig() { model.set_clock(&clock); }

  dorn::wired::Bridge open() {
    auto b = dorn::wired::Bridge::open(clock);
    if (!b) ADD_FAILURE() << b.error().debug();
    return std::move(b.value());
  }
  std::chrono::nanoseconds elapsed(base::SteadyTime since) const { return clock.now() - since; }
};

}  // namespace wired_test
