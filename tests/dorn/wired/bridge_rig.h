#pragma once
// An Emberlok bridge model plugged in on a test bed and opened through the real libusb, on a clock
// that runs only while the code under test waits for nothing.
#include <chrono>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "dorn/wired/bridge.h"
#include "sim/emberlok_bridge.h"
#include "sim/jump_clock.h"

namespace wired_test {

using sim::JumpClock;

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
